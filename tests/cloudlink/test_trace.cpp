// The transfers' trace: what libcurl's own trace prints, with the
// credentials of Authorization and Proxy-Authorization lines masked.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "http_server.h"
#include "process.h"
#include "trace.h"

namespace {

using namespace testing_support;

// Checks the masking at three levels: mask_credentials on whole strings, trace_text on single
// libcurl trace events, and set_masked_trace on a real Digest request. For the last, traced_post
// makes the same request twice, once with libcurl's own trace and once with the masked one. After
// the plain trace is masked and the addresses are replaced in both, the two must be equal. That
// comparison leans on mask_credentials, so the table of cases has to hold as well.
struct MaskCase {
  const char *name;
  std::string text;
  std::string masked;
};

void PrintTo(const MaskCase &c, std::ostream *os) { *os << c.name; }

class Mask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Mask, HidesTheCredentialAndKeepsTheRest) {
  EXPECT_EQ(cloudlink::mask_credentials(GetParam().text), GetParam().masked);
}

// The adjacent literals join into one line without a line ending. Its commas, quotes and spaces
// show that masking runs to the end of the line and not just to the first separator.
const std::string kDigestValue =
    R"(Digest username="gw-user", realm="fixture", nonce="0123456789abcdef", uri="/json", )"
    R"(cnonce="NTk0", nc=00000001, qop=auth, response="5d41402abc4b2a76b9719d911017c592", algorithm=MD5)";

// The scheme word stays and the rest of the line goes: "Basic Z3c6cGFzcw==" becomes "Basic
// ********". A value of one word may itself be the credential, so it is masked whole. Line endings
// and the spelling of the name must survive; a tab after the colon stays, while one after the
// scheme becomes a space.
INSTANTIATE_TEST_SUITE_P(
    Trace, Mask,
    ::testing::Values(
        MaskCase{"DigestLine", "Authorization: " + kDigestValue + "\r\n", "Authorization: Digest ********\r\n"},
        MaskCase{"AnyCase", "authorization: Basic Z3c6cGFzcw==\r\n", "authorization: Basic ********\r\n"},
        MaskCase{"ProxyLine", "PROXY-Authorization: Basic Z3c6cGFzcw==\r\n", "PROXY-Authorization: Basic ********\r\n"},
        // libcurl hands over the whole header block of a request at once.
        MaskCase{"EveryLineOfABlock",
                 "POST /json HTTP/1.1\r\nHost: 127.0.0.1:80\r\nAuthorization: " + kDigestValue +
                     "\r\nProxy-Authorization: Basic Z3c6cGFzcw==\r\ncmd:deviceBoot\r\n"
                     "Content-Type: application/json\r\n\r\n",
                 "POST /json HTTP/1.1\r\nHost: 127.0.0.1:80\r\nAuthorization: Digest ********\r\n"
                 "Proxy-Authorization: Basic ********\r\ncmd:deviceBoot\r\nContent-Type: application/json\r\n\r\n"},
        MaskCase{"LoneWordIsMaskedWhole", "Authorization: s3cr3t-t0ken\r\n", "Authorization: ********\r\n"},
        MaskCase{"TabsAndNoLineEnd", "Authorization:\tDigest\tresponse=\"abc\"", "Authorization:\tDigest ********"},
        MaskCase{"BareNewlines", "Authorization: Digest x\nHost: h\n", "Authorization: Digest ********\nHost: h\n"},
        MaskCase{"EmptyValue", "Authorization:\r\n", "Authorization:\r\n"},
        // Names that only look alike, and the server's challenge, stay.
        MaskCase{"OtherNames",
                 "X-Authorization: Digest x\r\nAuthorization-Hint: Digest x\r\n"
                 "WWW-Authenticate: Digest realm=\"fixture\", nonce=\"0123\"\r\n",
                 "X-Authorization: Digest x\r\nAuthorization-Hint: Digest x\r\n"
                 "WWW-Authenticate: Digest realm=\"fixture\", nonce=\"0123\"\r\n"},
        MaskCase{"NotAtLineStart", "Host: h Authorization: Digest x\r\n", "Host: h Authorization: Digest x\r\n"},
        MaskCase{"Empty", "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Trace, PrefixesAsLibcurlDoesAndPrintsNoData) {
  using cloudlink::trace_text;
  EXPECT_EQ(trace_text(CURLINFO_TEXT, "Connected to 127.0.0.1\n"), "* Connected to 127.0.0.1\n");
  EXPECT_EQ(trace_text(CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n"), "< HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(trace_text(CURLINFO_HEADER_OUT, "POST / HTTP/1.1\r\nAuthorization: Digest x\r\n\r\n"),
            "> POST / HTTP/1.1\r\nAuthorization: Digest ********\r\n\r\n");
  EXPECT_EQ(trace_text(CURLINFO_HEADER_IN, "Proxy-Authorization: Basic x\r\n"),
            "< Proxy-Authorization: Basic ********\r\n");
  // Body and TLS data yield a result that tests false, not a bare prefix, so a password inside a
  // JSON body stays out of the trace.
  for (curl_infotype data : {CURLINFO_DATA_IN, CURLINFO_DATA_OUT, CURLINFO_SSL_DATA_IN, CURLINFO_SSL_DATA_OUT})
    EXPECT_FALSE(trace_text(data, "{\"passwd\":\"x\"}")) << data;
}

// One Digest POST with libcurl's trace on; what it wrote to standard error.
std::string traced_post(const std::string &url, bool masked) {
  CURL *handle = curl_easy_init();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_USERPWD, "gw-user:trace-pass-1414");
  // curl_easy_setopt is variadic and cannot convert its argument, so the mask is passed as the
  // long that libcurl reads.
  curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, R"({"gwid":"GW0001"})");
  // The plus turns the lambda into the function pointer that a variadic call needs. Returning the
  // full length tells libcurl that the body was taken; a smaller count would end the transfer with
  // a write error.
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION,
                   +[](char *, size_t size, size_t count, void *) { return size * count; });
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
  if (masked) cloudlink::set_masked_trace(handle);
  Capture capture;
  EXPECT_EQ(curl_easy_perform(handle), CURLE_OK);
  // Cleanup comes before the capture is read, so what libcurl traces while closing belongs to the
  // text in both variants.
  curl_easy_cleanup(handle);
  return capture.err();
}

// The trace names libcurl's internal objects by address.
std::string without_addresses(std::string trace) {
  // "at 0x1f4a2 ok" has its match at 3 and becomes "at 0x? ok"; the search goes on at 6, just past
  // the three characters put in, so it cannot find its own replacement again.
  for (std::size_t at = 0; (at = trace.find("0x", at)) != std::string::npos; at += 3) {
    std::size_t end = at + 2;
    while (end < trace.size() && std::isxdigit(static_cast<unsigned char>(trace[end]))) ++end;
    trace.replace(at, end - at, "0x?");
  }
  return trace;
}

// Byte for byte libcurl's own trace, but for the masked credentials.
TEST(Trace, MatchesLibcurlsOwnTrace) {
  HttpServer server;
  const std::string url = server.url("/digest/json");
  const std::string plain = traced_post(url, false);
  const std::string masked = traced_post(url, true);
  // Proves that the credential was in the plain trace; without it the checks below could pass on a
  // request that never logged in.
  ASSERT_NE(plain.find("\r\nAuthorization: Digest username=\"gw-user\""), std::string::npos) << plain;
  // The client nonce is drawn anew for each request, so the two Authorization lines can be
  // compared only once both are masked.
  EXPECT_EQ(without_addresses(masked), without_addresses(cloudlink::mask_credentials(plain)));
  EXPECT_NE(masked.find("\r\nAuthorization: Digest ********\r\n"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("response="), std::string::npos) << masked;
  EXPECT_EQ(masked.find(testing_support::kJsonBody), std::string::npos) << masked;
}

}  // namespace
