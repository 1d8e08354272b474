// gateway-host's lines for the systemd journal.
//
// When standard output or error is the journal's stream (its device and
// inode are those that $JOURNAL_STREAM names; the variable alone is not
// enough, since a child of a service inherits it with other descriptors),
// every line written there gets its syslog priority in front ("<3>" an
// error, "<4>" a warning, "<6>" information, "<7>" --verbose's libmosquitto
// lines), so that `journalctl -p err` shows every failure. The libraries
// write their own lines with printf and to stderr, in texts that hosts rely
// on, so the descriptor is made a pipe whose reader adds the priority: a
// relay process forked at the start, before any thread. A process rather
// than a thread, so that what was written just before a crash still reaches
// the journal. Everywhere else the lines stay as they are.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace host {

enum class Stream { out, err };

// The priority of one line (without its newline) written to `stream`: the
// failure and warning lines of gateway-host and of the libraries by their
// fixed texts; otherwise 3 on standard error, 6 on standard output.
int journal_priority(Stream stream, std::string_view line);

// Whether `fd` is the stream that a $JOURNAL_STREAM value ("DEV:INODE", in
// decimal) names; false for a null or malformed value.
bool is_journal_stream(int fd, const char *journal_stream);

// Cuts the bytes of one stream into lines, each with its priority in front
// (the lines of the cloud library's HTTP trace all with its own). A line
// longer than `longest` is passed on in pieces of that size, as the
// journal would cut it.
class LineRelay {
 public:
  explicit LineRelay(Stream stream, std::size_t longest = 32768) : stream_(stream), longest_(longest) {}
  // What to write to the journal for these bytes.
  std::string feed(std::string_view bytes);
  // The last line, when the stream ended without a newline.
  std::string finish();

 private:
  std::string line(std::string_view text);
  Stream stream_;
  std::size_t longest_;
  std::string pending_;
  bool in_sent_headers_ = false;  // within the HTTP trace's block of headers sent
};

// The relay of standard output and error, for main's lifetime.
class JournalRelay {
 public:
  JournalRelay() = default;
  // Passes what is still in the pipes on before the process ends.
  ~JournalRelay() { finish(); }
  JournalRelay(const JournalRelay &) = delete;
  JournalRelay &operator=(const JournalRelay &) = delete;

  // Before any thread exists: when fd 1 or 2 is the journal, puts a pipe
  // there and forks the relay. Nothing changes otherwise, or when a step
  // fails (with a line on standard error).
  void start();
  // Flushes stdio (also without a relay), gives fd 1 and 2 back to the
  // journal (later lines go there as they are), and waits up to 2 s for
  // the relay to pass on what the pipes hold and end. It does not wait
  // longer: a child process that inherited a pipe would hold it open.
  void finish();

 private:
  pid_t pid_ = -1;
  int saved_[2] = {-1, -1};  // the journal's stream, for fd 1 and 2
  int relay_ended_ = -1;     // reads end of file when the relay has ended
};

}  // namespace host
