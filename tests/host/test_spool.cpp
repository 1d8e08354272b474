// The bridge's queue folder: messages survive the process in the order they
// were accepted; one folder serves one host.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "process.h"
#include "spool.h"

namespace {

using host::QueuedMessage;
using host::Spool;

// Exercises Spool on fresh temporary folders. A message's file name is its sequence number padded
// to twenty digits, enough for the largest 64-bit value, so that sorting names as text gives the
// order of acceptance; unpadded, 10 would sort before 9. The constructor creates and claims the
// folder and reports failure through ok and error, so callers check ok before they use the object.
TEST(GatewayHostSpool, FileNamesSortInTheOrderOfAcceptance) {
  struct Row {
    std::string name;
    bool ok;
    std::uint64_t seq;
  };
  // The name of twenty nines has the right shape but exceeds 18446744073709551615, so it is
  // refused rather than wrapped to a wrong number.
  const Row rows[] = {
      {Spool::file_name(1), true, 1},
      {Spool::file_name(18446744073709551615ull), true, 18446744073709551615ull},
      {"00000000000000000042.msg", true, 42},
      {"0000000000000000042.msg", false, 0},
      {"00000000000000000042.tmp", false, 0},
      {".00000000000000000042.msg.tmp", false, 0},
      {"0000000000000000004x.msg", false, 0},
      {"99999999999999999999.msg", false, 0},
      {"lock", false, 0},
  };
  for (const Row &row : rows) {
    std::uint64_t seq = 0;
    EXPECT_EQ(Spool::parse_name(row.name, seq), row.ok) << row.name;
    if (row.ok) {
      EXPECT_EQ(seq, row.seq) << row.name;
    }
  }
  EXPECT_LT(Spool::file_name(9), Spool::file_name(10));
}

TEST(GatewayHostSpool, KeepsMessagesAcrossInstancesAndForgetsRemovedOnes) {
  testing_support::TempDir dir;
  const std::string folder = dir.file("queue");
  {
    Spool spool(folder);
    ASSERT_TRUE(spool.ok()) << spool.error();
    EXPECT_TRUE(spool.load().empty());
    // Saved out of order, so that the sorted result of load below cannot come from the order of
    // saving.
    for (std::uint64_t seq : {3, 10, 2, 7}) EXPECT_TRUE(spool.save({seq, "payload " + std::to_string(seq), false}));
    // The explicit length keeps the bytes after the zero; without it the string would end at
    // "bin".
    EXPECT_TRUE(spool.save({11, std::string("bin\0ary", 7), false}));
    spool.remove(10);
  }
  struct stat st{};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The first Spool was destroyed at the end of the block; were it still alive, this one would be
  // refused.
  Spool again(folder);
  ASSERT_TRUE(again.ok()) << again.error();
  std::vector<QueuedMessage> kept = again.load();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].seq, 2u);
  EXPECT_EQ(kept[1].seq, 3u);
  EXPECT_EQ(kept[2].seq, 7u);
  EXPECT_EQ(kept[3].seq, 11u);
  EXPECT_EQ(kept[1].payload, "payload 3");
  EXPECT_EQ(kept[3].payload, std::string("bin\0ary", 7));
}

TEST(GatewayHostSpool, ASecondHostOnTheSameFolderIsRefused) {
  testing_support::TempDir dir;
  Spool first(dir.file("queue"));
  ASSERT_TRUE(first.ok());
  // Both objects live in one process, so the claim on the folder must also hold within a process,
  // which a classic fcntl record lock would not do.
  Spool second(dir.file("queue"));
  EXPECT_FALSE(second.ok());
  EXPECT_NE(second.error().find("in use by another gateway-host"), std::string::npos) << second.error();
}

TEST(GatewayHostSpool, AFolderThatCannotBeMadeIsReported) {
  testing_support::TempDir dir;
  dir.write("file", "x");
  // A regular file as the parent makes creation fail even for root, which missing permissions
  // would not.
  Spool spool(dir.file("file") + "/queue");
  EXPECT_FALSE(spool.ok());
  EXPECT_NE(spool.error().find("cannot create"), std::string::npos) << spool.error();
}

}  // namespace
