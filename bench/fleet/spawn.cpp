/*
 * Starts child processes through posix_spawn and reads their memory use back from /proc. spawn_env
 * returns as soon as the child is launched, without waiting for it to finish, and the pid it
 * returns is what memory_of takes.
 */
#include "spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char **environ;

namespace fleet {

pid_t spawn_env(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                const std::string &log, int out_fd) {
  std::vector<std::string> entries;
  for (char **e = environ; *e; ++e) {
    std::string entry(*e);
    // An inherited variable that env also names is left out, so the child gets one value: with A=0
    // inherited and A=1 in env, just A=1 remains.
    if (!env.count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto &[name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char *> envp, args;
  // These pointers reach into the strings of entries, which must not change before the spawn.
  for (auto &e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (auto &a : copy) args.push_back(a.data());
  args.push_back(nullptr);

  int fd = out_fd;
  // O_CLOEXEC closes this descriptor in the child, while the duplicates on 1 and 2 stay open.
  if (fd < 0) fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + log);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  pid_t pid = -1;
  // No PATH search happens here, so argv[0] must be a usable path.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (out_fd < 0) ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    long value = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld", &value) == 1) m.rss_kib = value;
    if (std::sscanf(line.c_str(), "Pss: %ld", &value) == 1) m.pss_kib = value;
  }
  return m;
}

}  // namespace fleet
