// What the outbox's syncs cost: gateway-host's Spool::save of device-sized
// messages on this machine's disk, with its file and folder syncs (as
// gateway-host runs it) and with them left out, alternating, several rounds.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness.h"
#include "spool.h"

using namespace bench;

namespace {

// Messages per second that `count` saves reach, then the files go again.
double saves_per_second(const std::string &folder, bool synced, int count, const std::string &payload) {
  host::Spool spool(folder, synced);
  if (!spool.ok()) fail("outbox: %s", spool.error().c_str());
  const auto start = Clock::now();
  for (int i = 1; i <= count; ++i)
    if (!spool.save({static_cast<std::uint64_t>(i), payload, false})) fail("outbox: %s", spool.error().c_str());
  const double seconds = seconds_between(start, Clock::now());
  for (int i = 1; i <= count; ++i) spool.remove(static_cast<std::uint64_t>(i));
  return count / seconds;
}

}  // namespace

int main(int argc, char **argv) {
  Options options = parse_options(argc, argv);
  const int count = options.smoke ? 20 : 2000;
  const int rounds = options.smoke ? 1 : 5;
  // Beside the program, in the build folder: on the disk a queue folder
  // would be on, not on a /tmp that may be held in memory.
  std::string base = options.bin_dir + "/outbox-XXXXXX";
  if (!mkdtemp(base.data())) fail("outbox: cannot make a folder under %s", options.bin_dir.c_str());
  const std::string payload = R"({"dev":"sensor-2","temp":21.5,"hum":40,"ts":1700000000})";

  progress("outbox: %d saves, synced and not, %d rounds", count, rounds);
  Paired paired = alternate(
      rounds, [&] { return saves_per_second(base + "/synced", true, count, payload); },
      [&] { return saves_per_second(base + "/unsynced", false, count, payload); });
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);

  const double synced = median(paired.lib), unsynced = median(paired.raw);
  auto rate = [](double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%.0f msg/s", value);
    return std::string(text);
  };
  char verdict[64];
  std::snprintf(verdict, sizeof verdict, "measured: %.1fx fewer", synced > 0 ? unsynced / synced : 0.0);
  write_note(options,
             "outbox Spool::save, " + std::to_string(count) + " messages of " + std::to_string(payload.size()) +
                 " bytes, synced vs not synced",
             rate(synced), rate(unsynced), "-", verdict);
  return 0;
}
