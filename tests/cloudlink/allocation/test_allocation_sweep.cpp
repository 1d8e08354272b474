// Whole calls with one allocation made to fail, for every allocation the
// call makes in turn: libcurl's own (through curl_global_init_mem, set
// before anything else in this process), the library's C++ ones (through
// this binary's operator new), and the C allocations that libmosquitto and
// the library itself make (through this binary's malloc, calloc, realloc
// and strdup, which forward to the next definition: the C library's, or
// the sanitizer's), counted only while the call runs.
// A request either goes out whole and gives its real result, or gives 4; no
// run sends a request that lacks a part or a header line. A start either
// connects, or ends with its result and the line that tells why, and leaves
// the library idle.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
#include <dlfcn.h>
#include <link.h>
#include <mosquitto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SWEEP_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SWEEP_LEAK_CHECKS 1
#endif
#endif
#ifdef SWEEP_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif

#include "cloud_fixture.h"
#include "cloudlink.h"
#include "http_server.h"
#include "loopback.h"
#include "process.h"
#include "settings_env.h"

namespace {

// Where the failing allocation came from.
enum class Source { None, Cxx, Curl, Mosquitto, Library };

std::atomic<bool> armed{false};
std::atomic<long> allocations{0};
std::atomic<long> fail_at{0};
std::atomic<Source> failed_source{Source::None};

// True for the one allocation that is to fail.
bool fails_now(Source source) {
  if (!armed.load(std::memory_order_relaxed)) return false;
  if (++allocations != fail_at.load(std::memory_order_relaxed)) return false;
  failed_source.store(source, std::memory_order_relaxed);
  return true;
}

void *counted_malloc(size_t size) { return fails_now(Source::Curl) ? nullptr : std::malloc(size); }
void counted_free(void *p) { std::free(p); }
void *counted_realloc(void *p, size_t size) { return fails_now(Source::Curl) ? nullptr : std::realloc(p, size); }
char *counted_strdup(const char *text) { return fails_now(Source::Curl) ? nullptr : strdup(text); }
void *counted_calloc(size_t count, size_t size) {
  return fails_now(Source::Curl) ? nullptr : std::calloc(count, size);
}

void *counted_new(std::size_t size) {
  if (fails_now(Source::Cxx)) throw std::bad_alloc();
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

// The address range of a loaded object, found once in main() before any
// test: the C allocations count only when libmosquitto or the library
// calls them (the C library's own, OpenSSL's and this binary's pass).
struct Mapping {
  std::uintptr_t begin = 0, end = 0;
  bool holds(const void *address) const {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    return a >= begin && a < end;
  }
};
Mapping mosquitto_object, library_object;

Source source_of(const void *caller) {
  if (mosquitto_object.holds(caller)) return Source::Mosquitto;
  if (library_object.holds(caller)) return Source::Library;
  return Source::None;
}

bool c_allocation_fails(const void *caller) {
  if (!armed.load(std::memory_order_relaxed)) return false;
  const Source source = source_of(caller);
  return source != Source::None && fails_now(source);
}

// A copy that libmosquitto makes of `fault_text` fails `fault_left` more
// times (-1: every time).
std::atomic<const char *> fault_text{nullptr};
std::atomic<int> fault_left{0};

bool copy_fails(const void *caller, const char *text) {
  const char *target = fault_text.load();
  if (!target || !text || !mosquitto_object.holds(caller) || std::strcmp(text, target) != 0) return false;
  int left = fault_left.load();
  while (left != 0 && left != -1 && !fault_left.compare_exchange_weak(left, left - 1)) {
  }
  return left != 0;
}

// The next definitions; dlsym may allocate while it finds them, from a
// small static area that free() then leaves alone. These run from the
// first allocation of the process on, also while the sanitizer's runtime
// sets itself up, before its shadow memory exists: they are not
// instrumented and touch only plain objects. Counting starts in main().
#define NOT_INSTRUMENTED __attribute__((no_sanitize("address", "undefined")))
using MallocFn = void *(*)(size_t);
using CallocFn = void *(*)(size_t, size_t);
using ReallocFn = void *(*)(void *, size_t);
using FreeFn = void (*)(void *);
using StrdupFn = char *(*)(const char *);
MallocFn next_malloc;
CallocFn next_calloc;
ReallocFn next_realloc;
FreeFn next_free;
StrdupFn next_strdup;
bool resolving = false;
bool counting = false;  // set in main(), read with __atomic_load_n
alignas(16) char early_area[16384];
std::size_t early_used = 0;

NOT_INSTRUMENTED void *early_allocation(size_t size) {
  size = (size + 15) & ~static_cast<size_t>(15);
  if (size > sizeof early_area - early_used) return nullptr;
  void *p = early_area + early_used;
  early_used += size;
  return p;
}

NOT_INSTRUMENTED bool is_early(const void *p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p), area = reinterpret_cast<std::uintptr_t>(early_area);
  return a >= area && a < area + sizeof early_area;
}

NOT_INSTRUMENTED void resolve_next() {
  resolving = true;
  next_malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
  next_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
  next_realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
  next_free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
  next_strdup = reinterpret_cast<StrdupFn>(dlsym(RTLD_NEXT, "strdup"));
  resolving = false;
  if (!next_malloc || !next_calloc || !next_realloc || !next_free || !next_strdup) __builtin_trap();
}

NOT_INSTRUMENTED bool counts() { return __atomic_load_n(&counting, __ATOMIC_ACQUIRE); }

// The client and the number of calls of mosquitto_tls_psk_set.
std::atomic<mosquitto *> psk_client{nullptr};
std::atomic<int> psk_calls{0};

}  // namespace

extern "C" NOT_INSTRUMENTED void *malloc(size_t size) noexcept {
  if (!next_malloc) {
    if (resolving) return early_allocation(size);
    resolve_next();
  }
  if (counts() && c_allocation_fails(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  return next_malloc(size);
}

extern "C" NOT_INSTRUMENTED void *calloc(size_t count, size_t size) noexcept {
  if (!next_calloc) {
    if (resolving) return count && size > sizeof early_area / count ? nullptr : early_allocation(count * size);
    resolve_next();
  }
  if (counts() && c_allocation_fails(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  return next_calloc(count, size);
}

extern "C" NOT_INSTRUMENTED void *realloc(void *p, size_t size) noexcept {
  if (!next_realloc) resolve_next();
  if (is_early(p)) {  // not seen in practice: moved out of the area
    char *moved = static_cast<char *>(next_malloc(size));
    const std::size_t left = sizeof early_area - (static_cast<char *>(p) - early_area);
    for (std::size_t i = 0; moved && i < size && i < left; ++i) moved[i] = static_cast<char *>(p)[i];
    return moved;
  }
  if (counts() && c_allocation_fails(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  return next_realloc(p, size);
}

extern "C" NOT_INSTRUMENTED void free(void *p) noexcept {
  if (!p || is_early(p)) return;
  if (!next_free) resolve_next();
  next_free(p);
}

extern "C" NOT_INSTRUMENTED char *strdup(const char *text) noexcept {
  if (!next_strdup) resolve_next();
  const void *caller = __builtin_return_address(0);
  if (counts() && (copy_fails(caller, text) || c_allocation_fails(caller))) {
    errno = ENOMEM;
    return nullptr;
  }
  return next_strdup(text);
}

// The library takes libmosquitto's functions from the process: this one
// counts the calls and keeps the client, then goes on to libmosquitto's.
extern "C" int mosquitto_tls_psk_set(mosquitto *client, const char *psk, const char *identity,
                                     const char *ciphers) {
  static const auto next =
      reinterpret_cast<int (*)(mosquitto *, const char *, const char *, const char *)>(
          dlsym(RTLD_NEXT, "mosquitto_tls_psk_set"));
  psk_client = client;
  ++psk_calls;
  return next(client, psk, identity, ciphers);
}

void *operator new(std::size_t size) { return counted_new(size); }
void *operator new[](std::size_t size) { return counted_new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return fails_now(Source::Cxx) ? nullptr : std::malloc(size ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return fails_now(Source::Cxx) ? nullptr : std::malloc(size ? size : 1);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace testing_support;

constexpr const char *kUser = "gw-user";
constexpr const char *kCredential = "gw-user:sweep-pass-1123";

// A request as the sweep compares it: what changes from one run to the
// next (the Digest response, the form's boundary) is left out.
std::string normalised(const HttpRequest &request) {
  std::string boundary;
  if (auto type = request.header("Content-Type")) {
    const std::size_t at = type->find("boundary=");
    if (at != std::string::npos) boundary = type->substr(at + 9);
  }
  auto replaced = [&](std::string text) {
    if (boundary.empty()) return text;
    for (std::size_t at = 0; (at = text.find(boundary, at)) != std::string::npos; at += 8)
      text.replace(at, boundary.size(), "BOUNDARY");
    return text;
  };
  std::string out = request.method + " " + request.target + "\n";
  for (const auto &line : request.header_lines) {
    if (line.rfind("Authorization:", 0) == 0)
      out += line.rfind(std::string("Authorization: Digest username=\"") + kUser + "\"", 0) == 0
                 ? "Authorization: Digest\n"
                 : "Authorization: ?\n";
    else
      out += replaced(line) + "\n";
  }
  return out + "\n" + replaced(request.body);
}

bool is_probe(const HttpRequest &request) { return request.body.empty() && !request.header("Authorization"); }

struct Run {
  int result;
  std::string out;
  std::string err;
  bool failed_one;  // an allocation was made to fail
};

// One call with the `n`th allocation failing (0: none).
Run run_with_failure(long n, const std::function<int()> &call) {
  Capture capture;
  allocations = 0;
  fail_at = n;
  failed_source = Source::None;
  armed = true;
  const int result = call();
  armed = false;
  return {result, capture.out(), capture.err(), n != 0 && allocations >= n};
}

// Sweeps every allocation of `call`; `accepted` holds the forms in which
// the request may reach the server with result 0.
void sweep(HttpServer &server, const std::function<int()> &call, const std::vector<std::string> &accepted_extra = {}) {
  const Run clean = run_with_failure(0, call);
  ASSERT_EQ(clean.result, 0) << clean.out << clean.err;
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  const std::string full = normalised(requests.back());
  std::vector<std::string> accepted = accepted_extra;
  accepted.push_back(full);
  std::size_t seen = requests.size();
  long n = 1;
  int failures = 0, successes = 0;
  for (;; ++n) {
    const Run run = run_with_failure(n, call);
    if (!run.failed_one) break;
    requests = server.requests();
    const std::vector<HttpRequest> fresh(requests.begin() + static_cast<long>(seen), requests.end());
    seen = requests.size();
    bool full_arrived = false;
    for (const auto &request : fresh) {
      if (is_probe(request)) continue;
      const std::string form = normalised(request);
      const bool known = std::find(accepted.begin(), accepted.end(), form) != accepted.end();
      EXPECT_TRUE(known) << "allocation " << n << " failed: the server received an incomplete request\n" << form;
      full_arrived = full_arrived || known;
    }
    if (run.result == 0) {
      ++successes;
      EXPECT_TRUE(full_arrived) << "allocation " << n << ": result 0 without the request";
    } else {
      ++failures;
      EXPECT_EQ(run.result, 4) << "allocation " << n;
      const bool reported = run.out.find("HTTP Request failure") != std::string::npos ||
                            run.out.find("headers is NUll!!!") != std::string::npos ||
                            run.out.find("couldn't init curl") != std::string::npos ||
                            run.err.find(": out of memory") != std::string::npos;
      EXPECT_TRUE(reported) << "allocation " << n << ": 4 without a line that tells\n" << run.out << run.err;
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%ld allocations swept: %d runs gave 4, %d gave 0\n", n - 1, failures, successes);
  if (!::testing::Test::HasFailure()) {
    EXPECT_GT(n, 20) << "too few allocations counted: the counting does not reach the library";
  }
}

class AllocationSweep : public ::testing::Test {
 protected:
  testing_support::CleanSettings clean_settings_;
  ScopedSetting credential_{cloudlink::kHttpCredential, std::string(kCredential)};
  ScopedSetting token_{cloudlink::kUploadToken, std::string("908172")};
  HttpServer server_;
  TempDir dir_;
  std::string params_text_ = R"({"gwid":"GW0001","version":"1.2"})";
  std::vector<char> buffer_ = std::vector<char>(CLOUDLINK_RESPONSE_SIZE, 0);
};

TEST_F(AllocationSweep, UploadFile) {
  const std::string file = dir_.write("firmware.bin", pattern_body(5000));
  const std::string url = server_.url("/digest/json");
  sweep(server_, [&] {
    std::fill(buffer_.begin(), buffer_.end(), 0);
    return upload_file(file.c_str(), "GW0001", url.c_str(), buffer_.data());
  });
}

TEST_F(AllocationSweep, GetServerInfo) {
  const std::string url = server_.url("/digest/json");
  sweep(server_, [&] {
    std::fill(buffer_.begin(), buffer_.end(), 0);
    return getserver_info(url.c_str(), params_text_.data(), buffer_.data());
  });
}

TEST_F(AllocationSweep, SendHttp) {
  const std::string url = server_.url("/digest/json");
  sweep(server_, [&] {
    std::fill(buffer_.begin(), buffer_.end(), 0);
    return send_http(url.c_str(), params_text_.data(), buffer_.data(), nullptr, 2, 1);
  });
}

// Without its header list the request goes out without its own lines, as
// it always has; that form is accepted too.
TEST_F(AllocationSweep, GetDeviceFileInfo) {
  ScopedSetting base(cloudlink::kResourceBaseUrl, server_.url("/digest/"));
  std::string bare;
  {
    HttpRequest request;
    request.method = "POST";
    request.target = "/digest/json";
    for (const std::string &line : {"Host: " + server_.url("").substr(7),
                                    std::string("Authorization: Digest username=\"") + kUser + "\"",
                                   std::string("Accept: */*"),
                                   "Content-Length: " + std::to_string(params_text_.size()),
                                   std::string("Content-Type: application/x-www-form-urlencoded")})
      request.header_lines.push_back(line);
    request.body = params_text_;
    bare = normalised(request);
  }
  sweep(
      server_,
      [&] {
        std::fill(buffer_.begin(), buffer_.end(), 0);
        return getdevice_fileinfo("json", params_text_.data(), buffer_.data());
      },
      {bare});
}

// start_client, from the document to the connect handler, against a real
// TLS-PSK broker; the connect handler ends the counting and disconnects.
namespace start_sweep {

// Inside a test, Run would name the test's own member.
using SweepRun = Run;

std::atomic<bool> connected{false};

void on_connect(mosquitto *, void *, int rc) {
  armed = false;
  if (rc == 0) connected = true;
  disconnect_server();
}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}

bool has(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

// The lines of the set-up steps that refuse with 1.
bool tells_refusal(const std::string &err) {
  for (const char *line : {"Error: Out of memory.\n", "Error: Problem setting will.\n",
                           "Error: Problem setting username and password.\n",
                           "Error: Problem setting TLS-PSK options.\n"})
    if (has(err, line)) return true;
  return false;
}

bool library_idle() { return __atomic_load_n(&mosq, __ATOMIC_SEQ_CST) == nullptr && ud.topics == nullptr; }

class StartClientSweep : public ::testing::Test {
 protected:
  void SetUp() override { register_collback(on_connect, on_message, on_subscribe, on_log, nullptr, nullptr); }
  void TearDown() override {
    fault_text = nullptr;
    fault_left = 0;
  }
  // Distinct texts, so that a test can fail the copy of one of them.
  ScopedSetting psk_{cloudlink::kPsk, std::string(cloud_test::kPsk)};
  ScopedSetting identity_{cloudlink::kPskIdentity, std::string(cloud_test::kPskIdentity)};
  std::string will_ = "gone";
  RestoreSigchld restore_;
};

// Every allocation of the set-up and the connect, libmosquitto's included
// (the client, the will, the user name and password, both copies inside
// mosquitto_tls_psk_set, the connect), failing in turn.
TEST_F(StartClientSweep, EveryAllocationOfTheSetUp) {
  const auto broker = cloud_test::cloud_broker();
  std::string doc = cloud_test::document("127.0.0.1", broker->port());
  auto call = [&] {
    connected = false;
    return start_client(doc, will_, cloud_test::kGateway);
  };
  const SweepRun clean = run_with_failure(0, call);
  ASSERT_EQ(clean.result, 0) << clean.out << clean.err;
  ASSERT_TRUE(connected) << clean.err;

  int psk_refusals = 0, from_mosquitto = 0, from_library = 0, from_cxx = 0;
  long n = 1;
  for (;; ++n) {
    const SweepRun run = run_with_failure(n, call);
    if (!run.failed_one) break;
    const Source source = failed_source;
    from_mosquitto += source == Source::Mosquitto;
    from_library += source == Source::Library;
    from_cxx += source == Source::Cxx;
    psk_refusals += has(run.err, "Error: Problem setting TLS-PSK options.\n");
    EXPECT_TRUE(library_idle()) << "allocation " << n << ": the library is not idle after the start";
    switch (run.result) {
      case 0:
        EXPECT_TRUE(connected || has(run.err, "Error: ") || has(run.err, "Unable to connect ("))
            << "allocation " << n << ": 0 without a connection or a line\n" << run.err;
        break;
      case 1:  // only the topic list fails without a line
        EXPECT_TRUE(tells_refusal(run.err) || source == Source::Library)
            << "allocation " << n << ": 1 without a line that tells\n" << run.err;
        break;
      case -1:
        EXPECT_TRUE(has(run.err, ": out of memory\n")) << "allocation " << n << ": -1 without a line\n" << run.err;
        break;
      default:
        ADD_FAILURE() << "allocation " << n << ": result " << run.result << "\n" << run.err;
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%ld allocations swept: %d of libmosquitto, %d of the library, %d C++; %d TLS-PSK refusals\n",
              n - 1, from_mosquitto, from_library, from_cxx, psk_refusals);
  if (::testing::Test::HasFailure()) return;
  // Both copies that mosquitto_tls_psk_set makes were reached.
  EXPECT_GE(psk_refusals, 2);
  EXPECT_GT(from_mosquitto, 10) << "the counting does not reach libmosquitto";
  EXPECT_GT(from_library, 0);
  EXPECT_GT(from_cxx, 20);
  // And the library still connects.
  const SweepRun after = run_with_failure(0, call);
  EXPECT_EQ(after.result, 0) << after.err;
  EXPECT_TRUE(connected);
}

// A copy inside mosquitto_tls_psk_set failing: libmosquitto 2.0.11 frees
// the key copy when the identity copy fails and keeps the pointer, which
// destroying the client would free a second time.
struct CopyFault {
  const char *name;
  const char *text;  // the copy that fails
  int times;         // -1: every time
  bool leaked;       // the client is kept, never destroyed
};
void PrintTo(const CopyFault &f, std::ostream *os) { *os << f.name; }

class PskCopyFault : public StartClientSweep, public ::testing::WithParamInterface<CopyFault> {};

INSTANTIATE_TEST_SUITE_P(Copies, PskCopyFault,
                         ::testing::Values(CopyFault{"IdentityOnce", cloud_test::kPskIdentity, 1, false},
                                           CopyFault{"KeyOnce", cloud_test::kPsk, 1, false},
                                           CopyFault{"IdentityEveryTime", cloud_test::kPskIdentity, -1, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The start refuses with its line and 1, the host goes on running, and the
// library is idle and starts again.
TEST_P(PskCopyFault, RefusesAndTheHostRunsOn) {
  const CopyFault fault = GetParam();
  // Nothing listens there: a start that gets past its set-up ends at the
  // connect.
  std::string doc = cloud_test::document("127.0.0.1", testing_support::free_port());
  psk_calls = 0;
  psk_client = nullptr;
  fault_left = fault.times;
  fault_text = fault.text;
  Outcome refused = captured([&] { return start_client(doc, will_, cloud_test::kGateway); });
  fault_text = nullptr;
  EXPECT_EQ(refused.result, 1) << refused.err;
  EXPECT_NE(refused.err.find("Error: Problem setting TLS-PSK options.\n"), std::string::npos) << refused.err;
  EXPECT_TRUE(library_idle());
  if (fault.times > 0) {
    EXPECT_EQ(psk_calls, 1 + fault.times);  // the call after the failures succeeded
  } else {
    EXPECT_GE(psk_calls, 2);
    EXPECT_LE(psk_calls, 8) << "the calls are bounded";
  }
  mosquitto *client = psk_client.exchange(nullptr);
#ifdef SWEEP_LEAK_CHECKS
  // The one thing left behind on purpose: the client that libmosquitto may
  // still point into freed memory from. Nothing else may leak.
  if (fault.leaked) __lsan_ignore_object(client);
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "more than the client was left behind";
#else
  (void)client;
#endif

  Outcome again = captured([&] { return start_client(doc, will_, cloud_test::kGateway); });
  EXPECT_EQ(again.result, 0) << again.err;
  EXPECT_NE(again.err.find("Error: Connection refused\n"), std::string::npos) << again.err;
}

}  // namespace start_sweep

// The mapping of the loaded object whose path holds `name`.
Mapping mapping_of(const char *name) {
  struct Search {
    const char *name;
    Mapping found;
  } search{name, {}};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *s = static_cast<Search *>(data);
        if (!info->dlpi_name || !std::strstr(info->dlpi_name, s->name)) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr, end = begin + ph.p_memsz;
          if (!s->found.begin || begin < s->found.begin) s->found.begin = begin;
          s->found.end = std::max(s->found.end, end);
        }
        return 1;
      },
      &search);
  return search.found;
}

}  // namespace

int main(int argc, char **argv) {
  mosquitto_object = mapping_of("libmosquitto.so");
  library_object = mapping_of("libcloudlink.so");
  if (!mosquitto_object.begin || !library_object.begin) {
    std::fprintf(stderr, "libmosquitto or libcloudlink is not loaded\n");
    return 1;
  }
  __atomic_store_n(&counting, true, __ATOMIC_RELEASE);
  // Before any other use of libcurl in the process, or it keeps its own.
  if (curl_global_init_mem(CURL_GLOBAL_ALL, counted_malloc, counted_free, counted_realloc, counted_strdup,
                           counted_calloc) != CURLE_OK)
    return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
