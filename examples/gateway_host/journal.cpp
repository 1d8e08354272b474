#include "journal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace host {

namespace {

// A line of `stream` that starts with `prefix`, holds `inner` and ends with
// `suffix` (each "" for any) has `priority`. The first rule that matches
// counts.
struct Rule {
  Stream stream;
  const char *prefix, *inner, *suffix;
  int priority;
};

constexpr int kErr = 3, kWarning = 4, kInfo = 6, kDebug = 7;

const Rule kRules[] = {
    // gateway-host's own lines. A device message is shown with its payload,
    // which must not raise its line's priority.
    {Stream::out, "[", "] message on ", "", kInfo},
    {Stream::out, "[", "] mosquitto(", "", kDebug},
    {Stream::out, "[bridge] dropped", "", "", kErr},
    {Stream::out, "[", " cloud data topic: dropped, ", "", kErr},
    {Stream::out, "[bridge] cloud -> local ", "", ": sent", kInfo},
    {Stream::out, "[bridge] cloud -> local ", "", "", kErr},  // dropped, or libmosquitto's refusal
    {Stream::out, "[bridge] cannot read ", "", "", kErr},
    {Stream::out, "[bridge] not kept on disk: ", "", "", kWarning},
    {Stream::out, "[bridge] set aside ", "", "", kWarning},
    {Stream::out, "[bridge] left ", "", ": it is not sent", kWarning},
    {Stream::out, "[cloud] getserver_info: ", "", "", kErr},
    {Stream::out, "[", "] connect refused by the broker: ", "", kErr},
    {Stream::out, "[", "] disconnected (requested)", "", kInfo},
    {Stream::out, "[", "] disconnected (", "", kWarning},
    {Stream::out, "[", "] not back ", ": ending the run", kWarning},
    {Stream::out, "[bridge] no acknowledgement from the cloud ", "", "", kWarning},
    {Stream::out, "[", "", " returned 0", kInfo},
    {Stream::out, "[", "] start_client", "", kWarning},  // a start that returned a failure
    // The libraries' failure lines on standard output.
    {Stream::out, "HTTP Request failure ", "", "", kErr},
    {Stream::out, "HTTP Request timeout ", "", "", kErr},
    {Stream::out, "couldn't init curl", "", "", kErr},
    {Stream::out, "headers is NUll", "", "", kErr},
    {Stream::out, "please call the register_collback function first.", "", "", kErr},
    {Stream::out, "", "", "do nothing.", kErr},  // an unusable server-info document
    // On standard error: the cloud library's topic line at each start, and
    // its HTTP trace (CLOUDLINK_HTTP_TRACE); everything else is a failure.
    {Stream::err, "topic = ", "", "", kInfo},
    {Stream::err, "* ", "", "", kDebug},
    {Stream::err, "< ", "", "", kDebug},
    {Stream::err, "> ", "", "", kDebug},
};

bool matches(const Rule &rule, std::string_view line) {
  const std::string_view prefix = rule.prefix, inner = rule.inner, suffix = rule.suffix;
  if (line.substr(0, prefix.size()) != prefix) return false;
  if (line.size() < suffix.size() || line.substr(line.size() - suffix.size()) != suffix) return false;
  return line.find(inner, prefix.size()) != std::string_view::npos;
}

void write_all(int fd, const std::string &text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // The journal has gone: what comes is dropped, and the pipes are still
    // read, so that no writer waits for ever.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The relay process: reads the pipes until every writer has closed them.
[[noreturn]] void relay(int pipes[2], int ended) {
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) signal(number, SIG_IGN);
  // Nothing of the host's but the pipes and its own stdout and stderr,
  // which are the journal: the stop of a service sends SIGTERM to every
  // process of the unit, and this one ends with the end of the pipes.
  std::vector<int> keep{0, 1, 2, ended};
  for (int i = 0; i < 2; ++i)
    if (pipes[i] >= 0) keep.push_back(pipes[i]);
  std::sort(keep.begin(), keep.end());
  unsigned from = 0;
  for (int fd : keep) {
    if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  close_range(from, ~0U, 0);

  LineRelay relays[2] = {LineRelay(Stream::out), LineRelay(Stream::err)};
  std::vector<char> buffer(65536);
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (pipes[i] >= 0) {
        fds[n] = {pipes[i], POLLIN, 0};
        which[n++] = i;
      }
    if (n == 0) break;
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (!fds[k].revents) continue;
      const int i = which[k];
      const ssize_t got = read(pipes[i], buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got > 0) {
        write_all(1 + i, relays[i].feed(std::string_view(buffer.data(), static_cast<std::size_t>(got))));
      } else {
        write_all(1 + i, relays[i].finish());
        close(pipes[i]);
        pipes[i] = -1;
      }
    }
  }
  _exit(0);
}

}  // namespace

int journal_priority(Stream stream, std::string_view line) {
  for (const Rule &rule : kRules)
    if (rule.stream == stream && matches(rule, line)) return rule.priority;
  return stream == Stream::err ? kErr : kInfo;
}

bool is_journal_stream(int fd, const char *journal_stream) {
  if (!journal_stream) return false;
  uintmax_t device = 0, inode = 0;
  int end = 0;
  if (std::sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &end) != 2 ||
      journal_stream[end] != '\0')
    return false;
  struct stat st {};
  return fstat(fd, &st) == 0 && static_cast<uintmax_t>(st.st_dev) == device &&
         static_cast<uintmax_t>(st.st_ino) == inode;
}

std::string LineRelay::line(std::string_view text) {
  int priority = kDebug;
  if (in_sent_headers_) {
    // The trace writes the header block sent in one piece, its lines after
    // the first without a mark, up to the blank line that ends it.
    in_sent_headers_ = !(text.empty() || text == "\r");
  } else {
    priority = journal_priority(stream_, text);
    in_sent_headers_ = stream_ == Stream::err && text.substr(0, 2) == "> ";
  }
  return "<" + std::to_string(priority) + ">" + std::string(text) + "\n";
}

std::string LineRelay::feed(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    const std::size_t length = newline == std::string_view::npos ? bytes.size() : newline;
    const std::size_t room = longest_ - pending_.size();
    if (length > room) {
      // Past the longest line: what fits goes as a line of its own.
      pending_.append(bytes.substr(0, room));
      out += line(pending_);
      pending_.clear();
      bytes.remove_prefix(room);
      continue;
    }
    pending_.append(bytes.substr(0, length));
    if (newline == std::string_view::npos) break;
    out += line(pending_);
    pending_.clear();
    bytes.remove_prefix(newline + 1);
  }
  return out;
}

std::string LineRelay::finish() {
  if (pending_.empty()) return "";
  std::string out = line(pending_);
  pending_.clear();
  return out;
}

void JournalRelay::start() {
  const char *value = std::getenv("JOURNAL_STREAM");
  const bool journal[2] = {is_journal_stream(1, value), is_journal_stream(2, value)};
  if (!journal[0] && !journal[1]) return;
  int read_ends[2] = {-1, -1}, write_ends[2] = {-1, -1}, ended[2] = {-1, -1};
  bool ok = pipe2(ended, O_CLOEXEC) == 0;
  for (int i = 0; ok && i < 2; ++i) {
    if (!journal[i]) continue;
    int fds[2];
    ok = pipe2(fds, O_CLOEXEC) == 0;
    if (!ok) break;
    read_ends[i] = fds[0];
    write_ends[i] = fds[1];
    // Room for bursts, so that a busy journal holds a link's thread back
    // no sooner than it would without the relay (best effort).
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    saved_[i] = fcntl(1 + i, F_DUPFD_CLOEXEC, 3);
    ok = saved_[i] >= 0;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ok ? fork() : -1;
  if (pid == 0) {
    for (int fd : write_ends)
      if (fd >= 0) close(fd);
    close(ended[0]);
    relay(read_ends, ended[1]);
  }
  for (int fd : read_ends)
    if (fd >= 0) close(fd);
  if (ended[1] >= 0) close(ended[1]);
  if (pid < 0) {
    std::perror("gateway-host: the journal's relay");
    for (int i = 0; i < 2; ++i) {
      if (write_ends[i] >= 0) close(write_ends[i]);
      if (saved_[i] >= 0) close(saved_[i]);
      saved_[i] = -1;
    }
    if (ended[0] >= 0) close(ended[0]);
    return;
  }
  pid_ = pid;
  relay_ended_ = ended[0];
  for (int i = 0; i < 2; ++i) {
    if (write_ends[i] < 0) continue;
    dup2(write_ends[i], 1 + i);
    close(write_ends[i]);
  }
}

void JournalRelay::finish() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (pid_ <= 0) return;
  for (int i = 0; i < 2; ++i) {
    if (saved_[i] < 0) continue;
    dup2(saved_[i], 1 + i);
    close(saved_[i]);
    saved_[i] = -1;
  }
  pollfd fd{relay_ended_, POLLIN, 0};
  while (poll(&fd, 1, 2000) < 0 && errno == EINTR) {
  }
  close(relay_ended_);
  relay_ended_ = -1;
  // Reaped unless it is still relaying a child's output (or SIGCHLD is
  // ignored, as the libraries set it, and the system has reaped it).
  waitpid(pid_, nullptr, WNOHANG);
  pid_ = -1;
}

}  // namespace host
