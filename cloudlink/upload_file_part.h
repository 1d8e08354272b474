// The file that upload_file sends as the form's "filename" part: opened
// once, checked through its descriptor and streamed from it with the
// length it had then, so that what goes out is the file that was checked
// and the form stays well formed whatever happens to the file meanwhile.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

namespace cloudlink {

class UploadFilePart {
 public:
  // Opens `path` without blocking (a FIFO without a writer or a device
  // opens at once) and keeps it only when it is a regular file; nullopt
  // with the reason in `error` otherwise.
  static std::optional<UploadFilePart> open(const char *path, std::string &error);
  ~UploadFilePart();
  UploadFilePart(UploadFilePart &&other) noexcept;
  UploadFilePart &operator=(UploadFilePart &&) = delete;
  UploadFilePart(const UploadFilePart &) = delete;

  curl_off_t size() const { return size_; }
  // The read function of the part (CURLOPT_READFUNCTION, with the part as
  // its CURLFORM_STREAM pointer). A file that ends before its length ends
  // the transfer: the declared body can no longer be sent.
  static std::size_t read(char *buffer, std::size_t size, std::size_t count, void *self);
  // Why the part ended the transfer; empty when it did not.
  const std::string &failure() const { return failure_; }

 private:
  UploadFilePart(int fd, curl_off_t size) : fd_(fd), size_(size) {}
  std::size_t read_into(char *buffer, std::size_t want);
  int fd_;
  curl_off_t size_;
  curl_off_t sent_ = 0;
  std::string failure_;
};

// The file name and the Content-Type that libcurl gives a part added with
// CURLFORM_FILE: the path's last component, and the type its extension
// names (application/octet-stream for any other).
std::string form_file_name(std::string_view path);
const char *form_content_type(std::string_view path);

}  // namespace cloudlink
