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

namespace host {

namespace {

constexpr const char *kSuffix = ".msg";
constexpr std::size_t kDigits = 20;

bool write_all(int fd, const std::string &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(const std::string &path, std::string &out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  ssize_t n;
  out.clear();
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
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

Spool::Spool(const std::string &folder) : folder_(folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error_ = "cannot create " + folder + ": " + std::strerror(errno);
    return;
  }
  std::string lock = folder + "/lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = "cannot open " + lock + ": " + std::strerror(errno);
    return;
  }
  // Two hosts on one folder would send and delete each other's messages.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error_ = folder + " is in use by another gateway-host";
    ::close(fd);
    return;
  }
  lock_fd_ = fd;
}

Spool::~Spool() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::vector<QueuedMessage> Spool::load() {
  std::vector<QueuedMessage> messages;
  DIR *dir = ::opendir(folder_.c_str());
  if (!dir) return messages;
  while (dirent *entry = ::readdir(dir)) {
    QueuedMessage message;
    if (!parse_name(entry->d_name, message.seq)) continue;
    if (read_all(folder_ + "/" + entry->d_name, message.payload)) messages.push_back(std::move(message));
  }
  ::closedir(dir);
  std::sort(messages.begin(), messages.end(),
            [](const QueuedMessage &a, const QueuedMessage &b) { return a.seq < b.seq; });
  return messages;
}

bool Spool::save(const QueuedMessage &message) {
  const std::string name = file_name(message.seq);
  const std::string temporary = folder_ + "/." + name + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write_all(fd, message.payload);
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), (folder_ + "/" + name).c_str()) == 0;
  if (!ok) {
    error_ = "cannot write " + temporary + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
  }
  return ok;
}

void Spool::remove(std::uint64_t seq) { ::unlink((folder_ + "/" + file_name(seq)).c_str()); }

}  // namespace host
