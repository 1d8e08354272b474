#include "spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "spool_format.h"

namespace host {

namespace format = spool_format;

namespace {

constexpr const char *kSuffix = ".msg";
constexpr std::size_t kDigits = 20;
constexpr const char *kLock = "lock";
constexpr const char *kSetAside = ".bad";

// A descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Entries are never followed, never block (a FIFO), never become the
// process's controlling terminal, and stay out of spawned programs.
constexpr int kEntryFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::string temporary_name(const std::string &name) { return "." + name + ".tmp"; }

bool write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to `size` bytes from `at` on; fewer only at the end of the file.
bool read_at(int fd, std::size_t size, off_t at, std::string &out) {
  out.assign(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, &out[done], size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return true;
}

// Renames `from` to `to` inside the folder only when `to` does not exist
// (EEXIST otherwise): renameat2's RENAME_NOREPLACE, else a hard link, else,
// on a file system with neither (a FAT card), a look before the rename,
// which holds since only this process writes to the locked folder.
int rename_exclusive(int dir, const char *from, const char *to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
#endif
  if (::linkat(dir, from, dir, to, 0) == 0) {
    ::unlinkat(dir, from, 0);
    return 0;
  }
  // EPERM: no hard links here, or `from` is a folder.
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
  struct stat st {};
  if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(dir, from, dir, to);
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string Spool::file_name(std::uint64_t seq) {
  char name[32];
  std::snprintf(name, sizeof name, "%020llu%s", static_cast<unsigned long long>(seq), kSuffix);
  return name;
}

bool Spool::parse_name(const std::string &name, std::uint64_t &seq) {
  if (name.size() != kDigits + std::strlen(kSuffix) || name.compare(kDigits, std::string::npos, kSuffix) != 0)
    return false;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kDigits; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    std::uint64_t digit = static_cast<std::uint64_t>(name[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  seq = value;
  return true;
}

Spool::Spool(const std::string &folder) : Spool(folder, true) {}

Spool::Spool(const std::string &folder, bool synced) : folder_(folder), synced_(synced) {
  // The path itself may be a link (systemd's StateDirectory= with
  // DynamicUser=yes makes one): it is followed once, here, and the folder
  // it leads to is what gets checked and used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error_ = "cannot create " + folder + ": " + std::strerror(errno);
    return;
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) {
    error_ = "cannot open " + folder + ": " + std::strerror(errno);
    return;
  }
  // Whoever else may write to the folder could plant or swap the messages
  // the host sends and the files it writes to.
  if (st.st_uid != ::geteuid()) {
    error_ = folder + " belongs to user " + std::to_string(st.st_uid) + ", not to user " +
             std::to_string(::geteuid()) + " that gateway-host runs as";
    return;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error_ = folder + " can be written by others than its owner (mode " + mode_text(st.st_mode) +
             "); it must not be";
    return;
  }
  owner_ = st.st_uid;
  // Not exclusive: the lock file stays from one run to the next.
  Fd lock(::openat(dir.get(), kLock, O_RDWR | O_CREAT | kEntryFlags, 0600));
  struct stat lock_st {};
  if (lock.get() < 0 || ::fstat(lock.get(), &lock_st) != 0) {
    error_ = "cannot open " + folder + "/" + kLock + ": " + std::strerror(errno);
    return;
  }
  if (!S_ISREG(lock_st.st_mode) || lock_st.st_uid != owner_) {
    error_ = folder + "/" + kLock + " is not a regular file of the folder's owner";
    return;
  }
  // Two hosts on one folder would send and delete each other's messages.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    error_ = folder + " is in use by another gateway-host";
    return;
  }
  dir_fd_ = dir.release();
  lock_fd_ = lock.release();
}

Spool::~Spool() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

Spool::Found Spool::read_message(const std::string &name, QueuedMessage &message, std::string &why) const {
  // A look before opening, so that a device node or a FIFO is never
  // opened at all; the descriptor's own fstat below is what decides.
  struct stat st {};
  if (::fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    why = std::strerror(errno);
    return Found::left;
  }
  if (S_ISLNK(st.st_mode)) {
    why = "a symbolic link";
    return Found::set_aside;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return Found::set_aside;
  }
  Fd fd(::openat(dir_fd_, name.c_str(), O_RDONLY | kEntryFlags));
  if (fd.get() < 0) {
    why = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
    return errno == ELOOP ? Found::set_aside : Found::left;
  }
  if (::fstat(fd.get(), &st) != 0) {
    why = std::strerror(errno);
    return Found::left;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return Found::set_aside;
  }
  if (st.st_uid != owner_) {
    why = "owned by user " + std::to_string(st.st_uid) + ", not by the folder's owner " + std::to_string(owner_);
    return Found::set_aside;
  }
  // Judged by its size and header before the payload is read: no more is
  // read than the header announces and the file holds.
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::string first;
  if (!read_at(fd.get(), static_cast<std::size_t>(std::min<std::uint64_t>(size, format::kHeaderSize)), 0, first)) {
    why = std::strerror(errno);
    return Found::left;
  }
  format::Head head = format::check_head(size, first);
  if (head.verdict != format::Verdict::whole) {
    why = format::reason(head.verdict, head, size);
    return Found::set_aside;
  }
  if (!read_at(fd.get(), head.length, static_cast<off_t>(format::kHeaderSize), message.payload)) {
    why = std::strerror(errno);
    return Found::left;
  }
  const format::Verdict verdict = format::check_payload(head, message.payload);
  if (verdict != format::Verdict::whole) {
    why = format::reason(verdict, head, format::kHeaderSize + message.payload.size());
    return Found::set_aside;
  }
  return Found::message;
}

void Spool::set_aside(const std::string &name, const std::string &why) const {
  // Kept under a name that is no message's, so that an operator can look
  // at it; a later number of the same kind gets the next free suffix.
  std::string aside = name + kSetAside;
  for (int n = 2; n <= 10; ++n) {
    if (rename_exclusive(dir_fd_, name.c_str(), aside.c_str()) == 0) {
      std::printf("[bridge] set aside %s/%s as %s (%s): it is not sent\n", folder_.c_str(), name.c_str(),
                  aside.c_str(), why.c_str());
      return;
    }
    if (errno != EEXIST) break;
    aside = name + kSetAside + "." + std::to_string(n);
  }
  std::printf("[bridge] left %s/%s in place (%s; cannot set it aside: %s): it is not sent\n", folder_.c_str(),
              name.c_str(), why.c_str(), std::strerror(errno));
}

std::vector<QueuedMessage> Spool::load() {
  std::vector<QueuedMessage> messages;
  if (!ok()) return messages;
  // The names first, then the files: renaming while reading the folder
  // could show an entry twice or not at all.
  std::vector<std::string> names;
  Fd copy(::fcntl(dir_fd_, F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) return messages;
  DIR *dir = ::fdopendir(copy.get());
  if (!dir) return messages;
  copy.release();
  // The copy shares the read position with dir_fd_, which an earlier
  // load left at the end.
  ::rewinddir(dir);
  while (dirent *entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());

  for (const std::string &name : names) {
    QueuedMessage message;
    if (!parse_name(name, message.seq)) {
      // What a save cut short by a stop or crash left: never a message.
      std::uint64_t seq = 0;
      if (name.size() > 5 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0 &&
          parse_name(name.substr(1, name.size() - 5), seq))
        ::unlinkat(dir_fd_, name.c_str(), 0);
      continue;
    }
    if (message.seq > kLastSeq) {
      set_aside(name, "its number is above " + std::to_string(kLastSeq));
      continue;
    }
    std::string why;
    switch (read_message(name, message, why)) {
      case Found::message: messages.push_back(std::move(message)); break;
      case Found::set_aside: set_aside(name, why); break;
      case Found::left:
        std::printf("[bridge] cannot read %s/%s (%s): left in place, not sent\n", folder_.c_str(), name.c_str(),
                    why.c_str());
        break;
    }
  }
  // The names are zero-padded, so their order is already the numbers'.
  return messages;
}

bool Spool::fail(const std::string &what, const std::string &name, int error) {
  error_ = what + " " + folder_ + "/" + name + ": " + std::strerror(error);
  return false;
}

bool Spool::save(const QueuedMessage &message) {
  if (!ok()) {
    error_ = "the folder " + folder_ + " is not open";
    return false;
  }
  const std::string name = file_name(message.seq);
  if (message.seq > kLastSeq) {
    error_ = "message number " + std::to_string(message.seq) + " is above the highest a file name takes";
    return false;
  }
  if (message.payload.size() > format::kMaxPayload) {
    error_ = "a message of " + std::to_string(message.payload.size()) + " bytes is larger than a message file holds";
    return false;
  }
  const std::string temporary = temporary_name(name);
  // What a cut-short save of this number left would block the exclusive
  // creation for good: it is no message, so it goes.
  ::unlinkat(dir_fd_, temporary.c_str(), 0);
  {
    Fd fd(::openat(dir_fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | kEntryFlags, 0600));
    if (fd.get() < 0) return fail("cannot create", temporary, errno);
    const bool written = write_all(fd.get(), format::header(message.payload)) &&
                         write_all(fd.get(), message.payload) && (!synced_ || ::fdatasync(fd.get()) == 0);
    if (!written) {
      const int error = errno;
      ::unlinkat(dir_fd_, temporary.c_str(), 0);
      return fail("cannot write", temporary, error);
    }
  }
  if (rename_exclusive(dir_fd_, temporary.c_str(), name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(dir_fd_, temporary.c_str(), 0);
    if (error == EEXIST) {
      taken_.insert(message.seq);
      error_ = folder_ + "/" + name + " exists already and is not written over";
      return false;
    }
    return fail("cannot rename to", name, error);
  }
  // The entry itself must be on disk too before the message counts as kept.
  // Should this fail, the file stays: it is whole and may well survive.
  if (synced_ && ::fsync(dir_fd_) != 0) return fail("cannot sync the folder after writing", name, errno);
  return true;
}

void Spool::remove(std::uint64_t seq) {
  if (!ok() || taken_.erase(seq) > 0) return;
  // Not synced: a power cut may bring the file back, and the message is
  // then sent once more, a duplicate that QoS 1 allows.
  ::unlinkat(dir_fd_, file_name(seq).c_str(), 0);
}

}  // namespace host
