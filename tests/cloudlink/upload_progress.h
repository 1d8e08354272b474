// The progress lines every pass of upload_file's loop prints.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace upload_test {

// Every pass prints "perform!" and the count; the count ends at 0.
inline void expect_progress(const std::string &out) {
  std::istringstream lines(out);
  std::string line, last;
  int passes = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("running: ", 0) == 0) last = line;
    if (line == "perform!") {
      ++passes;
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_EQ(line.rfind("running: ", 0), 0u) << line;
      last = line;
    }
  }
  EXPECT_GE(passes, 1);
  EXPECT_EQ(last, "running: 0!");
}

}  // namespace upload_test
