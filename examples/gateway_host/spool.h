// The bridge's queue on disk: one file per accepted message in a folder of
// the gateway's, so that a restart of gateway-host loses none of them.
// Files are written under a temporary name and renamed, so a message file
// is either whole or absent; they are not synced, which holds across a
// restart of the process, not across a power cut.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "outbox.h"

namespace host {

class Spool {
 public:
  // Opens (and creates, mode 0700) `folder` and locks it for this process;
  // `error` tells why when ok() is false.
  explicit Spool(const std::string &folder);
  ~Spool();
  Spool(const Spool &) = delete;
  Spool &operator=(const Spool &) = delete;

  bool ok() const { return lock_fd_ >= 0; }
  const std::string &error() const { return error_; }
  const std::string &folder() const { return folder_; }

  // The messages a previous run left, oldest first.
  std::vector<QueuedMessage> load();
  // False (with error()) when the file cannot be written whole.
  bool save(const QueuedMessage &message);
  void remove(std::uint64_t seq);

  // The file name of message `seq`: its number, zero-padded, so that names
  // sort in the order of acceptance.
  static std::string file_name(std::uint64_t seq);
  // The number in a message file's name; false for any other name.
  static bool parse_name(const std::string &name, std::uint64_t &seq);

 private:
  std::string folder_;
  std::string error_;
  int lock_fd_ = -1;
};

}  // namespace host
