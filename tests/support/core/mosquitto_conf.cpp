#include "mosquitto_conf.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace fixture {

std::string mosquitto_conf_head(const TempDir &dir, bool log_everything) {
  std::ostringstream conf;
  // As root, mosquitto would otherwise switch to a user that may not exist.
  if (geteuid() == 0) conf << "user root\n";
  conf << "per_listener_settings true\n"
       << "persistence false\n"
       << "log_dest file " << dir.file("broker.log") << "\n";
  if (log_everything)
    conf << "log_type all\n"
         << "connection_messages true\n";
  else
    conf << "log_type error\n"
         << "log_type warning\n"
         << "connection_messages false\n";
  return conf.str();
}

std::string mosquitto_password_file(const TempDir &dir, const std::map<std::string, std::string> &users) {
  std::string passwd = dir.write("passwd", "");
  const std::string program = find_program("mosquitto_passwd");
  for (const auto &[user, password] : users) {
    pid_t pid = spawn({program, "-b", passwd, user, password}, dir.file("passwd.log"));
    int status = 0;
    // With SIGCHLD ignored (the libraries' start functions do that) the
    // status is gone; the broker refusing the user shows it then.
    if (waitpid(pid, &status, 0) == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      throw std::runtime_error("mosquitto_passwd failed: " + read_file(dir.file("passwd.log")));
  }
  chmod(passwd.c_str(), 0644);
  return passwd;
}

}  // namespace fixture
