// Arbitrary server-info documents: the record keeps zero-terminated texts
// within their widths, and a refused document leaves it untouched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloudlink.h"

namespace {
// N is deduced from the array itself, so the search stops at the field's own width.
template <std::size_t N>
void require_terminated(const char (&field)[N]) {
  if (!std::memchr(field, '\0', N)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  // Built from pointer and length, so zero bytes inside the input reach get_digest too.
  std::string document(reinterpret_cast<const char *>(data), size);
  mqttsinfo before;
  // The nonzero fill leaves the planted zeros as the only terminators: a text copied over a
  // field's full width without its own zero erases that one and aborts below.
  std::memset(&before, 0x5a, sizeof before);
  before.domain[sizeof before.domain - 1] = '\0';
  before.devicekey[sizeof before.devicekey - 1] = '\0';
  before.gwid[0] = '\0';
  before.username[sizeof before.username - 1] = '\0';
  before.password[sizeof before.password - 1] = '\0';
  before.dataUrl[sizeof before.dataUrl - 1] = '\0';
  before.fsUrl[sizeof before.fsUrl - 1] = '\0';
  before.digest[sizeof before.digest - 1] = '\0';
  mqttsinfo info = before;
  int result = get_digest(&info, document);
  if (result == -1) {
    // Compares whole records, so a field written before the refusal shows up.
    if (std::memcmp(&info, &before, sizeof info) != 0) std::abort();
    return 0;
  }
  if (result != 0) std::abort();
  require_terminated(info.domain);
  require_terminated(info.devicekey);
  require_terminated(info.username);
  require_terminated(info.password);
  require_terminated(info.digest);
  // A success must leave these three as they were, including the bytes behind their terminators.
  if (std::memcmp(info.gwid, before.gwid, sizeof info.gwid) != 0 ||
      std::memcmp(info.dataUrl, before.dataUrl, sizeof info.dataUrl) != 0 ||
      std::memcmp(info.fsUrl, before.fsUrl, sizeof info.fsUrl) != 0)
    std::abort();
  return 0;
}
