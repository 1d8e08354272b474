/*
 * Renders a snapshot of counts as Prometheus text and keeps a file on disk in step with it. The
 * text goes from take_ through render_metrics to write_atomically, both in write_now() on the
 * caller's thread and in run() on the object's own. The two share tried_, tried_at_ and wrote_
 * without a lock, so write_now() must come before start(); mutex_ guards quit_ alone. The
 * destructor joins the thread before it touches the file.
 */
#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

struct Sample {
  std::string labels;  // "" or {name="value"}
  std::uint64_t value;
};

void family(std::string &out, const char *name, const char *type, const char *help,
            const std::vector<Sample> &samples) {
  // A family without samples is left out, as client libraries do.
  if (samples.empty()) return;
  out += std::string("# HELP ") + name + " " + help + "\n";
  out += std::string("# TYPE ") + name + " " + type + "\n";
  for (const Sample &sample : samples) out += name + sample.labels + " " + std::to_string(sample.value) + "\n";
}

std::string label(const char *name, const std::string &value) {
  return std::string("{") + name + "=\"" + escape_label_value(value) + "\"}";
}

std::string error_text(const std::string &what, const std::string &path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

}  // namespace

std::string escape_label_value(const std::string &value) {
  std::string out;
  for (char c : value) {
    // One pass over the input, so the backslashes added here are not escaped a second time: a"b
    // becomes a\"b.
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string render_metrics(const MetricsSnapshot &s) {
  // Gathered per family in one pass, because the format wants the samples of a family together,
  // not link by link. A link whose `up` and `losses` are empty still gets its connects sample.
  std::vector<Sample> up, connects, losses;
  for (const LinkMetrics &l : s.links) {
    const std::string labels = label("link", l.name);
    if (l.up) up.push_back({labels, *l.up ? 1u : 0u});
    connects.push_back({labels, l.connects});
    if (l.losses) losses.push_back({labels, *l.losses});
  }
  std::string out;
  family(out, "gateway_build_info", "gauge", "The version of gateway-host, as a label; always 1.",
         {{label("version", s.version), 1}});
  family(out, "gateway_link_up", "gauge", "Whether the link is connected to its broker (1) or not (0).", up);
  family(out, "gateway_link_connects_total", "counter", "Connections of the link that its broker accepted.",
         connects);
  family(out, "gateway_link_losses_total", "counter",
         "Connections of the link that ended without the host asking for it.", losses);
  if (s.failovers)
    family(out, "gateway_failovers_total", "counter",
           "Cloud runs ended because the connection was not back in time (--failover), so that the server info "
           "is fetched again.",
           {{"", *s.failovers}});
  if (s.outbox) {
    const OutboxMetrics &o = *s.outbox;
    family(out, "gateway_outbox_waiting", "gauge", "Messages for the cloud waiting to be sent.", {{"", o.waiting}});
    family(out, "gateway_outbox_in_flight", "gauge",
           "Messages for the cloud sent and not yet acknowledged by the broker.", {{"", o.in_flight}});
    family(out, "gateway_messages_accepted_total", "counter", "Messages accepted for the cloud data topic.",
           {{"", o.accepted}});
    family(out, "gateway_messages_delivered_total", "counter",
           "Messages for the cloud acknowledged by the broker.", {{"", o.delivered}});
    family(out, "gateway_messages_resent_total", "counter",
           "Messages for the cloud sent again after a hand-over that may have reached the broker.",
           {{"", o.resent}});
    family(out, "gateway_messages_dropped_total", "counter",
           "Messages for the cloud dropped: the queue was full, libmosquitto refused them, or the host stopped "
           "without a queue folder.",
           {{"", o.dropped}});
  }
  return out;
}

std::string temporary_path(const std::string &path) {
  // "/srv/gw.prom" gives "/srv/.gw.prom.tmp", and "gw.prom" without a slash gives ".gw.prom.tmp".
  // Staying in the same folder matters: rename() cannot move a file across file systems.
  const std::size_t slash = path.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, name) + "." + path.substr(name) + ".tmp";
}

bool write_atomically(const std::string &path, const std::string &content, std::string &error) {
  const std::string temporary = temporary_path(path);
  // Created afresh: a file that someone else left under that name (in a
  // folder others may write to) is never written into.
  if (unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    error = error_text("cannot remove", temporary, errno);
    return false;
  }
  // O_EXCL makes this fail if the name has come back since the unlink, rather than open what is
  // there.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = error_text("cannot create", temporary, errno);
    return false;
  }
  // 0644 whatever the umask: the exporter runs as a user of its own.
  bool ok = fchmod(fd, 0644) == 0;
  // write() may take fewer bytes than asked, so each round goes on from `done`. An interrupted
  // call is repeated; a result of 0 counts as failure, or the loop might never end.
  for (std::size_t done = 0; ok && done < content.size();) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Kept before close(), which may overwrite errno. A failure of close() counts only when nothing
  // failed earlier, so the first error is the one reported.
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    error = error_text("cannot write", temporary, saved);
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    error = error_text("cannot rename " + temporary + " to", path, errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

MetricsFile::MetricsFile(std::string path, std::function<MetricsSnapshot()> take, std::chrono::milliseconds check,
                         std::chrono::milliseconds refresh)
    : path_(std::move(path)), take_(std::move(take)), check_(check), refresh_(refresh) {}

MetricsFile::~MetricsFile() {
  {
    // Set under the mutex, so the change cannot fall between run()'s test of quit_ and its going
    // to sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  quit_changed_.notify_all();
  // Joined before the file is removed, or a write still under way could put it back. Not joinable
  // when start() was never called.
  if (thread_.joinable()) thread_.join();
  // A file that this object never managed to write is left alone.
  if (wrote_) unlink(path_.c_str());
}

bool MetricsFile::write_now(std::string &error) {
  const std::string text = render_metrics(take_());
  if (!write_atomically(path_, text, error)) return false;
  // Recorded only on success; run() compares its first text with this and skips the write when
  // they are equal.
  tried_ = text;
  tried_at_ = std::chrono::steady_clock::now();
  wrote_ = true;
  return true;
}

void MetricsFile::start() {
  // Call at most once: assigning to a std::thread that is still joinable ends the program.
  thread_ = std::thread([this] { run(); });
}

void MetricsFile::run() {
  // A look at once: what changed since write_now() is in the file without
  // waiting for the first check.
  std::unique_lock<std::mutex> lock(mutex_);
  // `first` skips the wait in the first round. After that wait_for returns quit_: false when
  // check_ has run out, which starts another round, and true on quitting, which ends the loop.
  for (bool first = true; first || !quit_changed_.wait_for(lock, check_, [this] { return quit_; }); first = false) {
    // Released while the snapshot is taken and written, so the destructor can set quit_ without
    // waiting for the disk.
    lock.unlock();
    const std::string text = render_metrics(take_());
    // With the default times, an unchanged text is looked at every 100 ms but written again only
    // once 5 s have passed since the last try.
    if (text != tried_ || std::chrono::steady_clock::now() - tried_at_ >= refresh_) {
      std::string error;
      if (write_atomically(path_, text, error)) {
        if (!last_error_.empty())
          std::fprintf(stderr, "gateway-host: --metrics-file: %s written again\n", path_.c_str());
        last_error_.clear();
        wrote_ = true;
      } else if (error != last_error_) {
        // Once for each new failure, not at every try.
        std::fprintf(stderr, "gateway-host: --metrics-file: %s\n", error.c_str());
        // Remembered until a write succeeds, which clears it, so the same failure is reported
        // again if it returns after a recovery.
        last_error_ = error;
      }
      // A failed write is tried again at the next change or refresh.
      tried_ = text;
      tried_at_ = std::chrono::steady_clock::now();
    }
    // wait_for needs the lock held when it is called.
    lock.lock();
  }
}

}  // namespace host
