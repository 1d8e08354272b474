// bench_upload_host FILE URL: one upload_file, as a host makes it, in a
// process of its own so that its time and peak resident set compare with
// the curl command line's. Exits 0 when the server read the whole file.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloudlink.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE URL\n", argv[0]);
    return 2;
  }
  struct stat info {};
  if (stat(argv[1], &info) != 0) return 2;
  static char response[65537];
  if (upload_file(argv[1], "benchgw", argv[2], response) != 0) return 3;
  const char *at = std::strstr(response, "\"received\":");
  if (!at || std::atoll(at + 11) < static_cast<long long>(info.st_size)) return 4;
  return 0;
}
