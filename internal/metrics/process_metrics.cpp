/*
 * Turns what Linux reports under /proc about the running process into metrics in the Prometheus
 * text format. Data moves one way: the stat files are read whole, parsed into a ProcessStats,
 * completed with the descriptor count and limit, then rendered as one block per metric. Parsing
 * takes its text and system constants as arguments, so it touches no system state itself. A
 * failure at any step travels up as nullopt and ends as an empty string, so a scrape gets the full
 * set of metrics or none.
 */
#include "internal/metrics/process_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <vector>

#include "internal/sys/unique_fd.h"

namespace metrics {
namespace {

// Succeeds only if the whole text is one decimal number that fits 64 bits: "12a", "-1" and an
// empty string all fail. `value` may still have been written on failure, as 12 is for "12a".
bool parseUnsigned(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

/// The space-separated fields of `text`.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < text.size();) {
    // With no separator left, find_first_of gives npos and min turns it into the end of the text.
    // Neighbouring separators give end == at, which adds no empty field.
    const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

/// The number after "btime " at the start of a line of /proc/stat.
std::optional<std::uint64_t> bootTime(std::string_view procStat) {
  for (std::size_t at = 0; at < procStat.size();) {
    const std::size_t end = std::min(procStat.find('\n', at), procStat.size());
    const std::string_view line = procStat.substr(at, end - at);
    if (line.starts_with("btime ")) {
      std::uint64_t value = 0;
      if (parseUnsigned(line.substr(6), value)) return value;
      // A btime line that does not parse ends the search; later lines are not tried.
      return std::nullopt;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Reads until read() returns 0 instead of asking for a size first, because /proc files report a
// size of 0. An error midway discards what was already read.
std::optional<std::string> readWhole(const char* path) {
  sys::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

/// Entries of /proc/self/fd, not counting the one that lists them.
std::optional<double> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const int own = ::dirfd(dir);
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    std::uint64_t fd = 0;
    // The entries "." and ".." drop out here because they are not numbers.
    if (parseUnsigned(name, fd) && fd != static_cast<std::uint64_t>(own)) ++count;
  }
  ::closedir(dir);
  return count;
}

void appendSeries(std::string& out, std::string_view name, std::string_view type, std::string_view help, double value) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, value);
}

}  // namespace

std::optional<ProcessStats> parseProcessStat(std::string_view stat, std::string_view procStat, long ticksPerSecond,
                                             long pageSize) {
  // Also catches the -1 that sysconf returns on failure, and keeps the division by ticks below
  // from dividing by zero.
  if (ticksPerSecond <= 0 || pageSize <= 0) return std::nullopt;
  // The command name stands in parentheses and may hold spaces and
  // parentheses itself: the fields start after the last closing one.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> f = fields(stat.substr(close + 1));
  // Counted from the state, the third field of the line: utime is its 14th,
  // stime 15th, starttime 22nd, vsize 23rd, rss 24th.
  constexpr std::size_t kUtime = 11, kStime = 12, kStartTime = 19, kVsize = 20, kRss = 21;
  // kRss is the highest index used, so this one check covers all five lookups. An index is the
  // field number less 3: utime, field 14, is at 11.
  if (f.size() <= kRss) return std::nullopt;
  std::uint64_t utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  if (!parseUnsigned(f[kUtime], utime) || !parseUnsigned(f[kStime], stime) || !parseUnsigned(f[kStartTime], start) ||
      !parseUnsigned(f[kVsize], vsize) || !parseUnsigned(f[kRss], rss)) {
    return std::nullopt;
  }
  const auto boot = bootTime(procStat);
  if (!boot) return std::nullopt;
  const auto ticks = static_cast<double>(ticksPerSecond);
  ProcessStats stats;
  // Ticks to seconds: utime 250 and stime 50 at 100 ticks per second give 3.
  stats.cpuSeconds = static_cast<double>(utime + stime) / ticks;
  stats.virtualBytes = static_cast<double>(vsize);
  // The kernel gives rss in pages but vsize in bytes, so only rss is scaled.
  stats.residentBytes = static_cast<double>(rss) * static_cast<double>(pageSize);
  // starttime counts ticks since boot: boot 1000 and start 550 at 100 ticks per second give
  // 1005.5.
  stats.startTimeSeconds = static_cast<double>(*boot) + static_cast<double>(start) / ticks;
  return stats;
}

std::optional<ProcessStats> readProcessStats() {
  const auto stat = readWhole("/proc/self/stat");
  const auto procStat = readWhole("/proc/stat");
  if (!stat || !procStat) return std::nullopt;
  auto stats = parseProcessStat(*stat, *procStat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
  const auto open = openDescriptors();
  rlimit limit{};
  // parseProcessStat leaves openFds and maxFds for this function to fill, so both sources must
  // succeed before anything is returned.
  if (!stats || !open || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  stats->openFds = *open;
  // The soft limit, the one at which opening another descriptor fails.
  stats->maxFds = static_cast<double>(limit.rlim_cur);
  return stats;
}

std::string renderProcessMetrics(const ProcessStats& stats) {
  std::string out;
  appendSeries(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
               stats.cpuSeconds);
  appendSeries(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", stats.residentBytes);
  appendSeries(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", stats.virtualBytes);
  appendSeries(out, "process_open_fds", "gauge", "Number of open file descriptors.", stats.openFds);
  appendSeries(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", stats.maxFds);
  appendSeries(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
               stats.startTimeSeconds);
  return out;
}

std::string scrapeProcessMetrics() {
  const auto stats = readProcessStats();
  return stats ? renderProcessMetrics(*stats) : std::string();
}

}  // namespace metrics
