// gateway-host's counts for Prometheus, as a file for the node exporter's
// textfile collector (--metrics-file).
//
// The text is a pure function of a snapshot (render_metrics), so that what
// the exporter reads can be checked byte for byte. MetricsFile takes a
// snapshot every 100 ms on a thread of its own and writes the file when the
// text has changed, and every 5 s in any case (the exporter's
// node_textfile_mtime_seconds then tells a stale file): a burst of changes
// costs at most ten writes a second, and no link or bridge thread ever
// waits for the file. Each write goes to a temporary name in the same
// folder that does not end in ".prom", which the collector skips, and is
// renamed over the file, so a scrape never reads half a file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace host {

struct LinkMetrics {
  std::string name;  // the link label: cloud, local or uart
  std::optional<bool> up;  // nullopt: the library tells the host of no losses (UART)
  std::uint64_t connects = 0;
  std::optional<std::uint64_t> losses;  // nullopt: as `up`
};

struct OutboxMetrics {
  std::uint64_t accepted = 0, delivered = 0, resent = 0, dropped = 0;
  std::uint64_t waiting = 0, in_flight = 0;
};

struct MetricsSnapshot {
  std::string version;
  std::vector<LinkMetrics> links;  // the links that run, in the order shown
  std::optional<std::uint64_t> failovers;  // nullopt: no cloud link
  std::optional<OutboxMetrics> outbox;  // nullopt: no cloud link, so no outbox
};

// A label value as the text format writes it between double quotes.
std::string escape_label_value(const std::string &value);
// The text exposition format (version 0.0.4), without timestamps: HELP and
// TYPE lines for each family that has samples, then its samples.
std::string render_metrics(const MetricsSnapshot &snapshot);

// Where a write of `path` goes first: ".NAME.tmp" in the same folder.
std::string temporary_path(const std::string &path);
// Writes `content` to the temporary path (created afresh, mode 0644) and
// renames it to `path`; false with `error` (naming the file) when a step
// fails, and then no temporary file is left.
bool write_atomically(const std::string &path, const std::string &content, std::string &error);

class MetricsFile {
 public:
  MetricsFile(std::string path, std::function<MetricsSnapshot()> take,
              std::chrono::milliseconds check = std::chrono::milliseconds(100),
              std::chrono::milliseconds refresh = std::chrono::seconds(5));
  // Ends the thread and removes the file: the counts of a host that has
  // stopped are no longer true.
  ~MetricsFile();
  MetricsFile(const MetricsFile &) = delete;
  MetricsFile &operator=(const MetricsFile &) = delete;

  // The first write, before the thread runs: false with `error` when the
  // file cannot be written.
  bool write_now(std::string &error);
  void start();

 private:
  void run();
  const std::string path_;
  const std::function<MetricsSnapshot()> take_;
  const std::chrono::milliseconds check_, refresh_;
  std::string tried_;  // the text last written, or tried
  std::chrono::steady_clock::time_point tried_at_;
  std::string last_error_;
  bool wrote_ = false;
  std::mutex mutex_;
  std::condition_variable quit_changed_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace host
