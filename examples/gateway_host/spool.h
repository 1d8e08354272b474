// The bridge's queue on disk: one file per accepted message in a folder of
// the gateway's, so that neither a restart of gateway-host nor a power cut
// loses any of them.
//
// The folder is opened once and trusted only when it belongs to the user
// gateway-host runs as and nobody else can write to it (its path may be a
// link, as systemd makes for a state directory); every entry is then
// reached from that descriptor without following links or blocking, and
// taken only as a regular file of the folder's owner.
//
// A message file carries a header with a checksum (spool_format.h). It is
// written under a temporary name created afresh, synced, renamed to a name
// that must not exist yet (no kept message is ever written over), and the
// folder is synced: only then does save() report it kept. Removal is not
// synced: after a power cut a delivered message may come back and be sent
// again, a duplicate that QoS 1 allows.
//
// Files that are no whole message (damaged, cut, oversize, of an earlier
// format, a link or anything but a regular file, a number out of range) are
// never sent: load() renames each to "<name>.bad" inside the folder, never
// deleting it, with one "[bridge] set aside ..." line naming it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "outbox.h"

namespace host {

class Spool {
 public:
  // Opens (and creates, mode 0700) `folder` and locks it for this process;
  // `error` tells why, in one line naming the folder, when ok() is false.
  explicit Spool(const std::string &folder);
  // `synced` false leaves out every sync: only the outbox benchmark does,
  // to show what they cost.
  Spool(const std::string &folder, bool synced);
  ~Spool();
  Spool(const Spool &) = delete;
  Spool &operator=(const Spool &) = delete;

  bool ok() const { return lock_fd_ >= 0; }
  const std::string &error() const { return error_; }
  const std::string &folder() const { return folder_; }

  // The messages a previous run left, oldest first; what is no message is
  // set aside with a line.
  std::vector<QueuedMessage> load();
  // True once the message is whole on disk and synced; false (with error())
  // when it cannot be, or when its name is taken.
  bool save(const QueuedMessage &message);
  void remove(std::uint64_t seq);

  // The highest message number kept on disk. Higher names are set aside,
  // so that counting on from the highest kept one never wraps around onto
  // a kept name.
  static constexpr std::uint64_t kLastSeq = 9999999999999999999ull;

  // The file name of message `seq`: its number, zero-padded, so that names
  // sort in the order of acceptance.
  static std::string file_name(std::uint64_t seq);
  // The number in a message file's name; false for any other name.
  static bool parse_name(const std::string &name, std::uint64_t &seq);

 private:
  enum class Found { message, set_aside, left };
  Found read_message(const std::string &name, QueuedMessage &message, std::string &why) const;
  void set_aside(const std::string &name, const std::string &why) const;
  bool fail(const std::string &what, const std::string &name, int error);

  std::string folder_;
  std::string error_;
  bool synced_ = true;
  int dir_fd_ = -1;
  int lock_fd_ = -1;
  unsigned owner_ = 0;
  // Numbers whose file name was taken by a file this run did not write:
  // their remove() leaves that file alone.
  std::set<std::uint64_t> taken_;
};

}  // namespace host
