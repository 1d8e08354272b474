// Expectations on what the recording server received.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_server.h"

namespace testing_support {

// Checks the two passes of one Digest-authenticated POST: an empty probe
// without credentials, then the request with the Authorization header of
// `user`; returns the second, which carries the body.
inline HttpRequest expect_digest_passes(const std::vector<HttpRequest> &requests, const std::string &user) {
  EXPECT_EQ(requests.size(), 2u);
  if (requests.size() != 2) return {};
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].header("Authorization").value_or("").rfind("Digest username=\"" + user + "\"", 0), 0u);
  return requests[1];
}

}  // namespace testing_support
