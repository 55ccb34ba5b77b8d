#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace metrics {

/// The process's own figures, as the usual `process_*` metrics expose them.
struct ProcessStats {
  double cpuSeconds = 0;        ///< user and system time together
  double residentBytes = 0;     ///< resident set size
  double virtualBytes = 0;      ///< virtual memory size
  double startTimeSeconds = 0;  ///< Unix time the process started at
  double openFds = 0;
  double maxFds = 0;  ///< the soft limit on open descriptors

  bool operator==(const ProcessStats&) const = default;
};

/// Reads the fields of `/proc/self/stat` (`stat`) and the boot time from
/// `/proc/stat` (`procStat`): CPU time, memory sizes and the start time; the
/// descriptor counts stay 0. `ticksPerSecond` and `pageSize` are the system's
/// (sysconf's _SC_CLK_TCK and _SC_PAGESIZE). Nothing when either text is not
/// what the kernel writes.
std::optional<ProcessStats> parseProcessStat(std::string_view stat, std::string_view procStat, long ticksPerSecond,
                                             long pageSize);

/// This process's figures as read from /proc now; nothing when /proc cannot
/// be read.
std::optional<ProcessStats> readProcessStats();

/// The six `process_*` families in the text exposition format.
std::string renderProcessMetrics(const ProcessStats& stats);

/// What a scrape appends: this process's figures read now, or nothing when
/// /proc cannot be read.
std::string scrapeProcessMetrics();

}  // namespace metrics
