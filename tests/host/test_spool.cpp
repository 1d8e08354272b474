// The bridge's queue folder: messages survive the process in the order they
// were accepted; one folder serves one host; only a folder of the host's own
// user is used, nothing in it is followed or blocks, no kept message is
// written over, and what is no whole message is set aside, never sent.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "bridge.h"
#include "process.h"
#include "spool.h"
#include "spool_format.h"

namespace {

using host::QueuedMessage;
using host::Spool;
namespace format = host::spool_format;
using namespace std::chrono_literals;

// The expected error texts in the rows below spell this number out, so a change here must be made
// there too.
constexpr uid_t kNobody = 65534;

// What a whole message file of `payload` holds.
std::string message_file(const std::string &payload) { return format::header(payload) + payload; }

// ASSERT_* returns from this helper alone, so after a failure here the calling test runs on. The
// mode counts for a file that is created; one that exists already is emptied and keeps its mode.
void write_bytes(const std::string &path, const std::string &bytes, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
  ::close(fd);
}

// lstat() looks at the name itself and not at what it points to, so a link whose target is missing
// still counts as there.
bool exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What load() gives and prints (the capture ends before any check, so
// that a failure's message is not captured too).
struct Loaded {
  std::vector<QueuedMessage> kept;
  std::string out;
};
Loaded load_printing(Spool &spool) {
  testing_support::Capture capture;
  Loaded loaded;
  loaded.kept = spool.load();
  loaded.out = capture.out();
  return loaded;
}

// A folder of this user, mode 0700, as gateway-host makes it.
std::string own_folder(const testing_support::TempDir &dir, const std::string &name = "queue") {
  const std::string folder = dir.file(name);
  // EXPECT and not ASSERT: the bare return in ASSERT_* does not compile in a function that returns
  // a string.
  EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
  return folder;
}

// A name is the number padded to 20 digits, the width of the largest 64-bit value, so that sorting
// by name is sorting by number. parse_name() must take exactly that form back.
TEST(GatewayHostSpool, FileNamesSortInTheOrderOfAcceptance) {
  struct Row {
    std::string name;
    bool ok;
    std::uint64_t seq;
  };
  // The refusals cover 19 digits instead of 20, another suffix, the temporary form, a letter among
  // the digits, and 99999999999999999999, which has the right width but is more than 64 bits hold.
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
  // Without the padding "9.msg" would sort after "10.msg".
  EXPECT_LT(Spool::file_name(9), Spool::file_name(10));
}

TEST(GatewayHostSpool, KeepsMessagesAcrossInstancesAndForgetsRemovedOnes) {
  testing_support::TempDir dir;
  const std::string folder = dir.file("queue");
  {
    // This block ends the first instance before the second one opens the folder, since two at once
    // on one folder are refused.
    Spool spool(folder);
    ASSERT_TRUE(spool.ok()) << spool.error();
    EXPECT_TRUE(spool.load().empty());
    // Saved out of order on purpose: load() has to give them back by number. With 10 removed and
    // 11 added, what is left is 2, 3, 7, 11.
    for (std::uint64_t seq : {3, 10, 2, 7}) EXPECT_TRUE(spool.save({seq, "payload " + std::to_string(seq), false}));
    // The length 7 is given because the payload has a zero byte in it; built from the literal
    // alone, the string would end after "bin".
    EXPECT_TRUE(spool.save({11, std::string("bin\0ary", 7), false}));
    spool.remove(10);
  }
  // The folder did not exist before the first Spool, so this is the mode that Spool gave it. The
  // mask drops the file type bits from st_mode.
  struct stat st{};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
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
  // `first` stays alive to the end of the test, so the folder is still held when `second` tries to
  // open it.
  Spool first(dir.file("queue"));
  ASSERT_TRUE(first.ok());
  Spool second(dir.file("queue"));
  EXPECT_FALSE(second.ok());
  EXPECT_NE(second.error().find("in use by another gateway-host"), std::string::npos) << second.error();
}

TEST(GatewayHostSpool, AFolderThatCannotBeMadeIsReported) {
  testing_support::TempDir dir;
  dir.write("file", "x");
  // The parent of the wanted folder is a regular file, so making the folder fails for root as
  // well, whom permission bits would not stop.
  Spool spool(dir.file("file") + "/queue");
  EXPECT_FALSE(spool.ok());
  EXPECT_NE(spool.error().find("cannot create"), std::string::npos) << spool.error();
}

// ---- The file format -------------------------------------------------------

TEST(GatewayHostSpool, Crc32GivesTheKnownValues) {
  struct Row {
    std::string data;
    std::uint32_t crc;
  };
  // These are the values of the common CRC-32, the one zlib computes. The rows of 32 equal bytes
  // show that a run of zeros does not give a checksum of zero, and that bytes above 0x7f are not
  // taken as negative numbers.
  const Row rows[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"abc", 0x352441C2u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
      {std::string(32, '\xff'), 0xFF6CAB0Bu},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(format::crc32(row.data), row.crc) << row.data;
    // In two pieces, as a payload read in parts would be.
    const std::size_t half = row.data.size() / 2;
    // The second argument is the checksum of what came before. "123456789" goes in as "1234" and
    // "56789"; for "a" half is 0, so the first piece is empty and the second call goes on from 0.
    EXPECT_EQ(format::crc32(row.data.substr(half), format::crc32(row.data.substr(0, half))), row.crc) << row.data;
  }
}

TEST(GatewayHostSpool, AFileIsAMessageOnlyWithASoundHeaderItsLengthAndItsChecksum) {
  const std::string payload = R"({"dev":"lamp-1","state":"on"})";
  const std::string whole = message_file(payload);
  // The bytes are taken by value, so each call changes a copy and `whole` and `payload` stay
  // intact for the other rows.
  auto with_byte = [](std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
  };
  struct Row {
    const char *what;
    // Kept apart from `bytes` so that a row can stand for a file of many megabytes without
    // building it.
    std::uint64_t size;  // of the file; its first bytes are `bytes`
    std::string bytes;
    format::Verdict verdict;
  };
  const std::uint64_t most = format::kHeaderSize + format::kMaxPayload;
  // The rows show the header's layout: the format version at byte 4, reserved bytes from 6, and a
  // four-byte payload length at 8, low byte first. The payload here has 29 bytes (0x1d), so 0x7f
  // at byte 11 makes the length 0x7f00001d, while ff ff ff 0f is 0x0fffffff, exactly kMaxPayload.
  // The last row also fixes an order of checks: its length does not fit the file either, but the
  // size limit is reported first.
  const Row rows[] = {
      {"a whole message", whole.size(), whole, format::Verdict::whole},
      {"an empty message", format::kHeaderSize, message_file(""), format::Verdict::whole},
      {"an empty file", 0, "", format::Verdict::empty},
      {"the plain payload an earlier version wrote", payload.size(), payload, format::Verdict::no_header},
      {"zeros", 100000000, std::string(16, '\0'), format::Verdict::no_header},
      {"the start of the magic", 3, whole.substr(0, 3), format::Verdict::truncated},
      {"a cut header", 10, whole.substr(0, 10), format::Verdict::truncated},
      {"another format version", whole.size(), with_byte(whole, 4, 2), format::Verdict::version},
      {"reserved bytes set", whole.size(), with_byte(whole, 6, 1), format::Verdict::damaged},
      {"a cut payload", whole.size() - 1, whole, format::Verdict::length},
      {"bytes after the payload", whole.size() + 1, whole, format::Verdict::length},
      {"a length above the largest", most, with_byte(whole, 11, '\x7f'), format::Verdict::oversize},
      {"the largest file", most, format::header(std::string()).replace(8, 4, "\xff\xff\xff\x0f", 4),
       format::Verdict::whole},
      {"a file above the largest", most + 1, whole, format::Verdict::oversize},
  };
  for (const Row &row : rows) {
    // check_head() gets what a read of the header would give: at most kHeaderSize bytes, and fewer
    // when the file itself is shorter.
    const std::string first = row.bytes.substr(0, std::min<std::uint64_t>(row.size, format::kHeaderSize));
    format::Head head = format::check_head(row.size, first);
    EXPECT_EQ(head.verdict, row.verdict) << row.what;
    // Each verdict in the rows must have a text, `whole` included, so a new verdict needs its own
    // in reason().
    EXPECT_FALSE(format::reason(head.verdict, head, row.size).empty()) << row.what;
  }
  format::Head head = format::check_head(whole.size(), whole.substr(0, format::kHeaderSize));
  EXPECT_EQ(head.length, payload.size());
  EXPECT_EQ(format::check_payload(head, payload), format::Verdict::whole);
  // One byte is changed and the length kept, so the checksum alone can tell.
  EXPECT_EQ(format::check_payload(head, with_byte(payload, 3, 'X')), format::Verdict::checksum);
  // 28 bytes against the 29 in the header: the length is compared before the checksum, and the
  // verdict names it.
  EXPECT_EQ(format::check_payload(head, payload.substr(1)), format::Verdict::length);
}

// An empty payload is a message like others: its file holds the header and nothing more. That is
// what sets it apart from a file of 0 bytes, which the next test expects to be set aside.
TEST(GatewayHostSpool, MessageFilesCarryTheirHeaderAndAnEmptyMessageStaysOne) {
  testing_support::TempDir dir;
  const std::string folder = dir.file("queue");
  {
    Spool spool(folder);
    ASSERT_TRUE(spool.ok()) << spool.error();
    EXPECT_TRUE(spool.save({5, "", false})) << spool.error();
    EXPECT_TRUE(spool.save({6, "x", false})) << spool.error();
  }
  // Compared byte for byte with header plus payload, so a change in what save() writes shows here
  // even if load() would still read it.
  EXPECT_EQ(testing_support::read_file(folder + "/" + Spool::file_name(5)), message_file(""));
  EXPECT_EQ(testing_support::read_file(folder + "/" + Spool::file_name(6)), message_file("x"));
  Spool again(folder);
  ASSERT_TRUE(again.ok()) << again.error();
  const auto [kept, out] = load_printing(again);
  // Loading sound files prints nothing; the lines are for files set aside.
  EXPECT_EQ(out, "");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].seq, 5u);
  EXPECT_EQ(kept[0].payload, "");
  EXPECT_EQ(kept[1].payload, "x");
}

TEST(GatewayHostSpool, DamagedFilesAreSetAsideWithALineAndNeverLoaded) {
  const std::string payload = R"({"dev":"sensor-2","temp":21.5})";
  const std::string whole = message_file(payload);
  std::string garbage(777, '\0');
  std::uint32_t state = 22;
  // A fixed start value makes the 777 bytes the same in each run, so a failure can be repeated.
  // The top byte of the state is used because the low bits of such a generator repeat after a
  // short period.
  for (char &byte : garbage) byte = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  std::string flipped = whole;
  // One bit of the last payload byte flips, '}' to ']'. Header and length still fit, so this row
  // reaches the checksum.
  flipped.back() ^= 0x20;
  struct Row {
    const char *what;
    std::string bytes;
    off_t sparse_size;  // > 0: the file is then made this long, sparse
    const char *reason;
  };
  // The payload has 30 bytes: 7 cut off leave 23, and "tail" makes it 34. The empty reason for the
  // garbage is found in any output, so that row checks just that the file is set aside.
  const Row rows[] = {
      {"truncated", whole.substr(0, whole.size() - 7), 0, "the header gives 30 payload bytes, the file holds 23"},
      {"cut in the header", whole.substr(0, 9), 0, "cut short: 9 bytes"},
      {"empty", "", 0, "an empty file"},
      {"777 bytes of garbage", garbage, 0, ""},
      {"100,000,000 bytes", "", 100000000, "no message header"},
      {"above the largest message", whole, static_cast<off_t>(format::kHeaderSize + format::kMaxPayload + 1),
       "more than a message file holds"},
      {"a wrong checksum", flipped, 0, "does not match its checksum"},
      {"bytes appended", whole + "tail", 0, "the header gives 30 payload bytes, the file holds 34"},
      {"an earlier version's plain payload", payload, 0, "no message header"},
  };
  for (const Row &row : rows) {
    // A new folder for each row, so numbers 1 and 2 are free and no .bad file of an earlier row is
    // in the way.
    testing_support::TempDir dir;
    const std::string folder = own_folder(dir);
    // A sound message beside the damaged one: a bad file must not keep the rest of the queue from
    // loading.
    write_bytes(folder + "/" + Spool::file_name(1), message_file("first"));
    const std::string name = Spool::file_name(2);
    const std::string path = folder + "/" + name;
    write_bytes(path, row.bytes);
    if (row.sparse_size > 0) {
      // Lengthening by truncate() leaves a hole that reads as zeros, so a file of 100,000,000
      // bytes or more takes hardly any disk space or time.
      ASSERT_EQ(::truncate(path.c_str(), row.sparse_size), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    Spool spool(folder);
    ASSERT_TRUE(spool.ok()) << spool.error();
    const auto [kept, out] = load_printing(spool);
    EXPECT_EQ(kept.size(), 1u) << row.what;
    // The size check above does not end the test, so an empty result has to be kept away from
    // kept[0].
    if (!kept.empty()) {
      EXPECT_EQ(kept[0].payload, "first") << row.what;
    }
    const std::string line = "[bridge] set aside " + path + " as " + name + ".bad (";
    EXPECT_EQ(testing_support::count_of(out, line), 1u) << row.what << "\n" << out;
    EXPECT_NE(out.find(row.reason), std::string::npos) << row.what << "\n" << out;
    // Kept for a look, not deleted, and gone from the messages.
    struct stat after {};
    EXPECT_EQ(::stat((path + ".bad").c_str(), &after), 0) << row.what;
    // The same size under the new name: the file was renamed whole, not cut or written anew.
    EXPECT_EQ(after.st_size, before.st_size) << row.what;
    EXPECT_FALSE(exists(path)) << row.what;
    // A second load finds the first message again and passes over the .bad name.
    EXPECT_EQ(spool.load().size(), 1u) << row.what;
  }
}

// ---- The folder and what is planted in it ------------------------------------

TEST(GatewayHostSpool, AFolderOthersOwnOrCanWriteIsRefusedAndALinkToAnOwnFolderIsNot) {
  struct Row {
    const char *what;
    uid_t owner;
    mode_t mode;
    bool through_link;  // the path is a link to the folder, as systemd makes for a state directory
    bool accepted;
    const char *error;
  };
  // One write bit for the group or for others is enough to refuse a folder, while the read and
  // search bits of 0750 are accepted. Behind a link, the owner and mode of the target decide.
  const Row rows[] = {
      {"owned by nobody", kNobody, 0700, false, false, "belongs to user 65534, not to user 0"},
      {"mode 0777", 0, 0777, false, false, "can be written by others than its owner (mode 0777)"},
      {"mode 0770", 0, 0770, false, false, "(mode 0770)"},
      {"mode 0707", 0, 0707, false, false, "(mode 0707)"},
      {"mode 0730", 0, 0730, false, false, "(mode 0730)"},
      {"mode 0700", 0, 0700, false, true, ""},
      {"mode 0750", 0, 0750, false, true, ""},
      {"a link to an own folder of mode 0700", 0, 0700, true, true, ""},
      {"a link to a folder of nobody", kNobody, 0700, true, false, "belongs to user 65534"},
      {"a link to a folder of mode 0777", 0, 0777, true, false, "(mode 0777)"},
  };
  // The chown() calls need root, and the expected text "not to user 0" holds for root alone.
  ASSERT_EQ(::geteuid(), 0u) << "these tests make folders of other users: they run as root";
  for (const Row &row : rows) {
    testing_support::TempDir dir;
    // One level down, so that the name "queue" in `dir` is free for the link.
    const std::string real = dir.file("private/queue");
    ASSERT_EQ(::mkdir(dir.file("private").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    // mkdir() takes the umask off its mode, which would turn 0777 into 0755 under a common umask;
    // chmod() sets the bits exactly.
    ASSERT_EQ(::chmod(real.c_str(), row.mode), 0);
    ASSERT_EQ(::chown(real.c_str(), row.owner, row.owner), 0);
    const std::string folder = row.through_link ? dir.file("queue") : real;
    if (row.through_link) {
      ASSERT_EQ(::symlink(real.c_str(), folder.c_str()), 0);
    }

    Spool spool(folder);
    EXPECT_EQ(spool.ok(), row.accepted) << row.what << ": " << spool.error();
    if (row.accepted) {
      EXPECT_TRUE(spool.save({1, "kept", false})) << row.what << ": " << spool.error();
      // Looked up by the real path, so for a link this shows that the message arrived in the
      // folder behind it.
      EXPECT_TRUE(exists(real + "/" + Spool::file_name(1))) << row.what;
      continue;
    }
    EXPECT_NE(spool.error().find(row.error), std::string::npos) << row.what << ": " << spool.error();
    // rfind() at position 0 means "starts with": the error names the path as it was given, the
    // link and not its target.
    EXPECT_EQ(spool.error().rfind(folder, 0), 0u) << row.what << ": " << spool.error();
    EXPECT_EQ(spool.error().find('\n'), std::string::npos) << row.what;
    // Refused before anything was made in it.
    EXPECT_FALSE(exists(real + "/lock")) << row.what;
  }
}

TEST(GatewayHostSpool, PlantedLinksAndAFifoAreNeitherFollowedNorBlockedOnNorSent) {
  const std::string secret_text = "root-only text";
  struct Row {
    const char *what;
    // Plants into `folder`; `secret` is a root-only file outside it,
    // `missing` a path that does not exist.
    std::function<void(const std::string &folder, const std::string &secret, const std::string &missing)> plant;
    bool opens;            // the folder is still used
    const char *line;      // in the output of the load or the error, "" for none
  };
  // A bad entry under a message name costs that entry alone, and the folder stays in use. A bad
  // lock file refuses the whole folder, since without the lock a second host could not be kept
  // out.
  const Row rows[] = {
      {"a link as a message file",
       [](const std::string &folder, const std::string &secret, const std::string &) {
         ASSERT_EQ(::symlink(secret.c_str(), (folder + "/" + Spool::file_name(3)).c_str()), 0);
       },
       true, "00000000000000000003.msg as 00000000000000000003.msg.bad (a symbolic link)"},
      {"a FIFO under a message name",
       [](const std::string &folder, const std::string &, const std::string &) {
         ASSERT_EQ(::mkfifo((folder + "/" + Spool::file_name(4)).c_str(), 0600), 0);
       },
       true, "00000000000000000004.msg as 00000000000000000004.msg.bad (not a regular file)"},
      {"a folder under a message name",
       [](const std::string &folder, const std::string &, const std::string &) {
         ASSERT_EQ(::mkdir((folder + "/" + Spool::file_name(4)).c_str(), 0700), 0);
       },
       true, "00000000000000000004.msg as 00000000000000000004.msg.bad (not a regular file)"},
      {"a message file of another user",
       [](const std::string &folder, const std::string &, const std::string &) {
         const std::string path = folder + "/" + Spool::file_name(4);
         // The content is a whole message, so the owner is the one thing that can rule this file
         // out.
         write_bytes(path, message_file("planted"));
         ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
       },
       true, "00000000000000000004.msg.bad (owned by user 65534, not by the folder's owner 0)"},
      {"a link as the temporary name of the next message",
       [](const std::string &folder, const std::string &secret, const std::string &) {
         // Message 9 is the one saved below. Opened through this link, its temporary file would be
         // written into the secret.
         ASSERT_EQ(::symlink(secret.c_str(), (folder + "/." + Spool::file_name(9) + ".tmp").c_str()), 0);
       },
       true, ""},
      {"a link as the lock file, to where nothing is",
       [](const std::string &folder, const std::string &, const std::string &missing) {
         // An open that creates files and follows links would make the target here; the check on
         // `missing` would then find it.
         ASSERT_EQ(::symlink(missing.c_str(), (folder + "/lock").c_str()), 0);
       },
       false, "/lock: Too many levels of symbolic links"},
      {"a link as the lock file, to a root-only file",
       [](const std::string &folder, const std::string &secret, const std::string &) {
         ASSERT_EQ(::symlink(secret.c_str(), (folder + "/lock").c_str()), 0);
       },
       false, "/lock: Too many levels of symbolic links"},
      {"a FIFO as the lock file",
       [](const std::string &folder, const std::string &, const std::string &) {
         ASSERT_EQ(::mkfifo((folder + "/lock").c_str(), 0600), 0);
       },
       false, "/lock is not a regular file of the folder's owner"},
  };
  for (const Row &row : rows) {
    testing_support::TempDir dir;
    const std::string folder = own_folder(dir);
    const std::string secret = dir.file("secret");
    const std::string missing = dir.file("made-through-the-lock");
    // The text of the root-only file would pass as a message.
    write_bytes(secret, message_file(secret_text), 0600);
    write_bytes(folder + "/" + Spool::file_name(1), message_file("first"));
    row.plant(folder, secret, missing);

    // In a child, so that an open that blocks fails the row instead of
    // hanging the test.
    testing_support::ChildResult child = testing_support::run_child(
        [&] {
          Spool spool(folder);
          // Exit code 3 stands for a refused folder, apart from 0 for one in use and from the -1
          // that the parent reads as a child that did not end in time.
          if (!spool.ok()) {
            std::printf("refused: %s\n", spool.error().c_str());
            return 3;
          }
          for (const QueuedMessage &message : spool.load())
            std::printf("loaded %llu: %s\n", static_cast<unsigned long long>(message.seq), message.payload.c_str());
          if (!spool.save({9, "next device message", false})) std::printf("not saved: %s\n", spool.error().c_str());
          return 0;
        },
        5000ms);
    // Reported without ending the test, so the remaining rows still run; the checks below would
    // say nothing about a child that hung.
    if (child.code == -1) {
      ADD_FAILURE() << row.what << ": the spool blocked\n" << child.out;
      continue;
    }
    EXPECT_EQ(child.code, row.opens ? 0 : 3) << row.what << "\n" << child.out;
    EXPECT_EQ(child.out.find(secret_text), std::string::npos) << row.what << "\n" << child.out;
    EXPECT_NE(child.out.find(row.line), std::string::npos) << row.what << "\n" << child.out;
    // Link targets untouched, nothing made through a link.
    EXPECT_EQ(testing_support::read_file(secret), message_file(secret_text)) << row.what;
    EXPECT_FALSE(exists(missing)) << row.what;
    if (!row.opens) continue;
    EXPECT_NE(child.out.find("loaded 1: first\n"), std::string::npos) << row.what << "\n" << child.out;
    // Together with the line above: message 1 was loaded and nothing else, whatever the payload of
    // the planted entry.
    EXPECT_EQ(testing_support::count_of(child.out, "loaded "), 1u) << row.what << "\n" << child.out;
    EXPECT_EQ(child.out.find("not saved"), std::string::npos) << row.what << "\n" << child.out;
    // For the row with the planted temporary link, this and the unchanged secret show that the
    // message went to a file of its own.
    EXPECT_EQ(testing_support::read_file(folder + "/" + Spool::file_name(9)), message_file("next device message"))
        << row.what;
  }
}

// ---- Message numbers -------------------------------------------------------

int no_client(const char *, const char *) { return -1; }

// Counting on from 18446744073709551615 would wrap to 0 and then reach 1, the number of a kept
// message. The file with that number is set aside instead, the highest one left is 1, and the new
// messages get 2 and 3.
TEST(GatewayHostSpool, CountingOnFromTheHighestNumberWritesOverNoKeptMessage) {
  testing_support::TempDir dir;
  const std::string folder = own_folder(dir);
  const std::string low = folder + "/00000000000000000001.msg";
  const std::string high = folder + "/18446744073709551615.msg";
  write_bytes(low, message_file("kept first"));
  write_bytes(high, message_file("copied in"));

  std::string out;
  bool opened = false;
  {
    testing_support::Capture capture;
    host::Bridge bridge(10, folder, no_client);
    std::string error;
    opened = bridge.open(error);
    bridge.accept("new one");
    bridge.accept("new two");
    bridge.stop();
    out = capture.out() + error;
  }
  // Checked after the block, when the capture is over, so that a failure's text reaches the real
  // output.
  ASSERT_TRUE(opened) << out;
  EXPECT_EQ(testing_support::count_of(out, "[bridge] set aside " + high + " as 18446744073709551615.msg.bad (its "
                                                                          "number is above 9999999999999999999)"),
            1u)
      << out;
  EXPECT_EQ(out.find("not kept on disk"), std::string::npos) << out;
  EXPECT_EQ(testing_support::read_file(low), message_file("kept first"));
  EXPECT_EQ(testing_support::read_file(high + ".bad"), message_file("copied in"));

  // The folder can be opened again because the bridge that held it ended with the block above.
  Spool spool(folder);
  ASSERT_TRUE(spool.ok()) << spool.error();
  std::vector<QueuedMessage> kept = spool.load();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].payload, "kept first");
  EXPECT_EQ(kept[1].payload, "new one");
  EXPECT_EQ(kept[2].payload, "new two");
  EXPECT_EQ(kept[2].seq, 3u);
}

TEST(GatewayHostSpool, ATakenNameIsNeitherWrittenOverNorRemovedForAnother) {
  testing_support::TempDir dir;
  const std::string folder = own_folder(dir);
  const std::string path = folder + "/" + Spool::file_name(1);
  Spool spool(folder);
  ASSERT_TRUE(spool.ok()) << spool.error();
  // The name appears after the load (another program of this user).
  write_bytes(path, message_file("there first"));
  // A plain rename() would replace the file without an error, so the test checks the refusal and
  // also that the old content is still there.
  EXPECT_FALSE(spool.save({1, "second", false}));
  EXPECT_NE(spool.error().find(path + " exists already"), std::string::npos) << spool.error();
  EXPECT_EQ(testing_support::read_file(path), message_file("there first"));
  EXPECT_FALSE(exists(folder + "/." + Spool::file_name(1) + ".tmp"));
  // The refused message's removal leaves the file; the file's own goes.
  spool.remove(1);
  EXPECT_TRUE(exists(path));
  // The same call deletes this time: the refusal of message 1 shields the file from one remove(1),
  // not from later ones.
  spool.remove(1);
  EXPECT_FALSE(exists(path));

  // The bound itself can be used; the first number above it is refused.
  EXPECT_FALSE(spool.save({Spool::kLastSeq + 1, "too high", false}));
  EXPECT_TRUE(spool.save({Spool::kLastSeq, "the highest", false})) << spool.error();
}

TEST(GatewayHostSpool, AStaleTemporaryFileNeitherBlocksASaveNorStays) {
  testing_support::TempDir dir;
  const std::string folder = own_folder(dir);
  const std::string stale = folder + "/." + Spool::file_name(7) + ".tmp";
  const std::string other = folder + "/." + Spool::file_name(3) + ".tmp";
  // Two leftovers for two cases: number 7 lies under the very name the save below needs, number 3
  // is met by no save and must still be gone after the load.
  write_bytes(stale, "half a mess");
  write_bytes(other, "half another");
  Spool spool(folder);
  ASSERT_TRUE(spool.ok()) << spool.error();
  EXPECT_TRUE(spool.save({7, "whole", false})) << spool.error();
  EXPECT_FALSE(exists(stale));
  std::vector<QueuedMessage> kept = spool.load();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].payload, "whole");
  EXPECT_FALSE(exists(other));
}

// ---- Syncs -------------------------------------------------------------------

// fdatasync and fsync of this process, recorded and failed on demand: what
// was synced, and whether the message's final name was there yet.
struct SyncEvent {
  std::string call;
  bool folder;        // the descriptor is a folder
  bool named;         // the message's final name existed at the time
};
// One global, because fdatasync() and fsync() have no other way to reach the test. While `on` is
// false the calls go straight through, so the other tests in this program are not affected.
struct SyncProbe {
  bool on = false;
  std::string final_path;
  const char *fail = nullptr;  // "fdatasync" or "fsync": that call fails with EIO
  std::vector<SyncEvent> events;
} probe;

int record_sync(const char *call, int fd) {
  using Sync = int (*)(int);
  // RTLD_NEXT finds the definition after this program's own, the C library's. Calling the function
  // by its name would come back to the wrapper below and recurse without end.
  Sync real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, call));
  if (!probe.on) return real(fd);
  struct stat st {};
  ::fstat(fd, &st);
  // Recorded before the real call, so `named` tells whether the final name was there when the sync
  // began.
  probe.events.push_back({call, S_ISDIR(st.st_mode), exists(probe.final_path)});
  if (probe.fail && std::string(probe.fail) == call) {
    // The real sync is skipped and errno set, as a failing disk would leave it.
    errno = EIO;
    return -1;
  }
  return real(fd);
}

}  // namespace

// Outside the unnamed namespace, as the names need external linkage: the dynamic linker then takes
// these definitions before those of the C library, also for the calls made in the spool's code.
extern "C" int fdatasync(int fd) { return record_sync("fdatasync", fd); }
extern "C" int fsync(int fd) { return record_sync("fsync", fd); }

namespace {

TEST(GatewayHostSpool, AMessageCountsAsKeptOnlyOnceItsFileAndTheFolderAreSynced) {
  struct Row {
    const char *fail;
    bool saved;
    bool left;  // the final file is there afterwards
    const char *error;
  };
  // If the data cannot be synced, the final name does not appear. If the folder cannot, the file
  // is already under its name and stays there, yet save() reports a failure, because the entry
  // might not survive a crash.
  const Row rows[] = {
      {nullptr, true, true, ""},
      {"fdatasync", false, false, "cannot write"},
      {"fsync", false, true, "cannot sync the folder"},
  };
  for (const Row &row : rows) {
    testing_support::TempDir dir;
    const std::string folder = own_folder(dir);
    Spool spool(folder);
    ASSERT_TRUE(spool.ok()) << spool.error();
    // Set after the folder is open, so that syncs made while opening it are not among the events.
    probe = SyncProbe{true, folder + "/" + Spool::file_name(1), row.fail, {}};
    const bool saved = spool.save({1, "device message", false});
    // Off before the checks; final_path stays set, as it is used again further down.
    probe.on = false;
    const char *what = row.fail ? row.fail : "no failure";
    EXPECT_EQ(saved, row.saved) << what;
    EXPECT_NE(spool.error().find(row.error), std::string::npos) << what << ": " << spool.error();
    // The file's data before its name, the folder's entry after it.
    ASSERT_GE(probe.events.size(), 1u) << what;
    EXPECT_EQ(probe.events[0].call, "fdatasync") << what;
    EXPECT_FALSE(probe.events[0].folder) << what;
    EXPECT_FALSE(probe.events[0].named) << what;
    if (row.fail == nullptr || std::string(row.fail) == "fsync") {
      ASSERT_EQ(probe.events.size(), 2u) << what;
      EXPECT_EQ(probe.events[1].call, "fsync") << what;
      EXPECT_TRUE(probe.events[1].folder) << what;
      EXPECT_TRUE(probe.events[1].named) << what;
    } else {
      // After failed data there is no second event: the folder is not synced for a name that was
      // not made.
      EXPECT_EQ(probe.events.size(), 1u) << what;
    }
    EXPECT_EQ(exists(probe.final_path), row.left) << what;
    EXPECT_FALSE(exists(folder + "/." + Spool::file_name(1) + ".tmp")) << what;
  }
}

}  // namespace
