/*
 * Opens a regular file, feeds it to libcurl piece by piece, and derives the form's file name and
 * type from its path. open() fixes the descriptor and the length; read() then gets the object's
 * address from libcurl, and read_into() advances sent_ towards that length. The object must
 * therefore outlive the transfer and not be moved while it runs.
 */
#include "upload_file_part.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "guard.h"

namespace cloudlink {

namespace {

std::string error_text(int error) {
  char text[128] = {};
  // The GNU form returns the text, which need not be in `text`.
  return strerror_r(error, text, sizeof text);
}

}  // namespace

std::optional<UploadFilePart> UploadFilePart::open(const char *path, std::string &error) {
  // O_CLOEXEC keeps the descriptor from programs the host starts, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot open the file: " + error_text(errno);
    return std::nullopt;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    // The text is made before close, which may overwrite errno.
    error = "cannot read the file's status: " + error_text(errno);
    close(fd);
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    error = "not a regular file";
    close(fd);
    return std::nullopt;
  }
  return UploadFilePart(fd, static_cast<curl_off_t>(info.st_size));
}

UploadFilePart::~UploadFilePart() {
  if (fd_ >= 0) close(fd_);
}

UploadFilePart::UploadFilePart(UploadFilePart &&other) noexcept
    : fd_(other.fd_), size_(other.size_), sent_(other.sent_), failure_(std::move(other.failure_)) {
  // Without this, the temporary that open() moves from would close the descriptor its result still
  // uses.
  other.fd_ = -1;
}

std::size_t UploadFilePart::read(char *buffer, std::size_t size, std::size_t count, void *self) {
  return links::guarded("upload_file", static_cast<std::size_t>(CURL_READFUNC_ABORT),
                        [&] { return static_cast<UploadFilePart *>(self)->read_into(buffer, size * count); });
}

std::size_t UploadFilePart::read_into(char *buffer, std::size_t want) {
  const curl_off_t left = size_ - sent_;
  // A file that grew is cut at its first length: with 100 bytes at opening and 90 sent, a request
  // for 16 becomes 10, and the next returns 0, the end of the part.
  if (static_cast<curl_off_t>(want) > left) want = static_cast<std::size_t>(left);
  if (want == 0) return 0;
  ssize_t got;
  do {
    // A short read is fine: sent_ grows by what came, and the next call goes on from there.
    got = pread(fd_, buffer, want, sent_);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // Bytes are still owed here, so 0 means an early end of file; errno counts only for a negative
    // result.
    failure_ = got == 0 ? "the file shrank during the upload" : "cannot read the file: " + error_text(errno);
    return CURL_READFUNC_ABORT;
  }
  sent_ += got;
  return static_cast<std::size_t>(got);
}

std::string form_file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

const char *form_content_type(std::string_view path) {
  // libcurl's own table, matched at the end of the path in any case.
  static const struct {
    const char *extension;
    const char *type;
  } kTypes[] = {{".gif", "image/gif"},     {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
                {".png", "image/png"},     {".svg", "image/svg+xml"},   {".txt", "text/plain"},
                {".htm", "text/html"},     {".html", "text/html"},      {".pdf", "application/pdf"},
                {".xml", "application/xml"}};
  for (const auto &entry : kTypes) {
    const std::size_t length = std::strlen(entry.extension);
    // The length check comes first, or a short path would be compared from before its start.
    if (path.size() >= length && strncasecmp(path.data() + path.size() - length, entry.extension, length) == 0)
      return entry.type;
  }
  return "application/octet-stream";
}

}  // namespace cloudlink
