// What a long-running host would watch: open descriptors and resident set.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace testing_support {

inline int open_descriptors() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

inline std::size_t resident_bytes() {
  std::size_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace testing_support
