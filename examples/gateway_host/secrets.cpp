#include "secrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "secret_settings.h"

namespace host {

namespace {

struct SecretRow {
  const char *setting;     // the library's name of it, in the environment
  const char *credential;  // its name in $CREDENTIALS_DIRECTORY
  std::string Options::*file;
  const char *option;
};

const SecretRow kSecrets[] = {
    {adapter::kCloudSecretSettings.http_credential, "http-credential", &Options::http_credential_file,
     "http-credential-file"},
    {adapter::kCloudSecretSettings.psk, "psk", &Options::psk_file, "psk-file"},
    {adapter::kCloudSecretSettings.psk_identity, "psk-identity", &Options::psk_identity_file, "psk-identity-file"},
    {adapter::kCloudSecretSettings.upload_token, "upload-token", &Options::upload_token_file, "upload-token-file"},
};

// The settings are short: a key of 64 digits, a user:password.
constexpr std::size_t kMostSecretBytes = 4096;

// Reads the secret at `path`. `plain`: a file the operator named, whose
// owner and mode are checked; otherwise a credential, which systemd made
// for this service alone (0400 on ramfs, or an ACL that shows as 0440 on
// tmpfs) and which only must not be a link. `missing` is set, and false
// returned, when there is no such file.
bool read_secret(const std::string &path, bool plain, std::string &value, std::string &problem, bool &missing) {
  missing = false;
  // O_NONBLOCK: a FIFO in the file's place must not hang the start.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int number = errno;
    missing = number == ENOENT;
    problem = number == ELOOP ? path + " is a symbolic link; name the file itself"
                              : "cannot read " + path + ": " + std::strerror(number);
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0)
    problem = "cannot read " + path + ": " + std::strerror(errno);
  else if (!S_ISREG(status.st_mode))
    problem = path + " is not a regular file";
  else if (plain && !(problem = secret_file_problem(status, geteuid())).empty())
    problem = path + " " + problem;
  if (problem.empty()) {
    value.clear();
    char chunk[1024];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = "cannot read " + path + ": " + std::strerror(errno);
      if (n <= 0) break;
      value.append(chunk, static_cast<std::size_t>(n));
      if (value.size() > kMostSecretBytes) {
        problem = path + " is larger than " + std::to_string(kMostSecretBytes) + " bytes";
        break;
      }
    }
    std::string text_problem;
    if (problem.empty() && !secret_text(value, text_problem)) problem = path + " " + text_problem;
  }
  close(fd);
  if (!problem.empty()) value.assign(value.size(), '\0');
  return problem.empty();
}

}  // namespace

std::string secret_file_problem(const struct stat &status, uid_t euid) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  if (status.st_mode & 077)
    return std::string("can be reached by others than its owner (mode ") + mode + "); only its owner may read it (chmod 0600)";
  if (status.st_uid != euid && status.st_uid != 0)
    return "belongs to user " + std::to_string(status.st_uid) + ", neither to user " + std::to_string(euid) +
           " that gateway-host runs as nor to root";
  return "";
}

bool secret_text(std::string &text, std::string &problem) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty())
    problem = "is empty";
  else if (text.find('\0') != std::string::npos)
    problem = "holds a NUL byte";
  return problem.empty();
}

bool load_secrets(const Options &options, std::string &error) {
  const char *credentials = std::getenv("CREDENTIALS_DIRECTORY");
  for (const SecretRow &row : kSecrets) {
    const std::string &file = options.*row.file;
    std::string value, problem;
    bool missing = false;
    if (!file.empty()) {
      if (!read_secret(file, true, value, problem, missing)) {
        error = std::string(row.option) + ": " + problem;
        return false;
      }
    } else if (credentials && *credentials) {
      const std::string path = std::string(credentials) + "/" + row.credential;
      if (!read_secret(path, false, value, problem, missing)) {
        if (missing) continue;  // not given this way: the environment, as before
        error = std::string("credential ") + row.credential + ": " + problem;
        return false;
      }
    } else {
      continue;
    }
    // Before any thread starts: setenv is not safe beside readers.
    setenv(row.setting, value.c_str(), 1);
    value.assign(value.size(), '\0');
  }
  return true;
}

}  // namespace host
