#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/sys/error.h"

namespace bench {

/// Resident memory of a process as /proc/<pid>/status reports it.
struct MemoryStatus {
  std::int64_t rssKiB = 0;  ///< VmRSS: resident now
  std::int64_t hwmKiB = 0;  ///< VmHWM: the most ever resident, or since the last resetPeakRss
};

/// Memory that only this process holds, from /proc/<pid>/smaps_rollup.
struct PrivateMemory {
  std::int64_t rssKiB = 0;
  std::int64_t pssKiB = 0;
  std::int64_t privateCleanKiB = 0;
  std::int64_t privateDirtyKiB = 0;
  std::int64_t privateKiB = 0;  ///< Private_Clean + Private_Dirty
};

/// One mapped file (or [heap], [stack], [anon]) and what of it is resident.
struct MappingMemory {
  std::string name;
  std::int64_t rssKiB = 0;
  std::int64_t privateCleanKiB = 0;
  std::int64_t privateDirtyKiB = 0;
};

sys::Result<MemoryStatus> readMemoryStatus(pid_t pid);
sys::Result<PrivateMemory> readPrivateMemory(pid_t pid);
/// /proc/<pid>/smaps summed per mapped file, the most private first.
sys::Result<std::vector<MappingMemory>> readMappings(pid_t pid);

/// User plus system CPU time of the whole process (every thread, the ended
/// ones included), from /proc/<pid>/stat; clock-tick resolution.
sys::Result<std::chrono::microseconds> readCpuTime(pid_t pid);

/// How many processes other than `pid` have `file` mapped: pages they touch
/// too count as shared, not private, for `pid`.
int countOtherMappers(pid_t pid, const std::string& file);

/// CPU time of the process's threads now alive, summed from
/// /proc/<pid>/task/*/schedstat: nanosecond resolution, but blind to threads
/// that have ended.
sys::Result<std::chrono::nanoseconds> readThreadsCpuTime(pid_t pid);

/// Sets VmHWM back to the current VmRSS, so that a later reading gives the
/// peak of what came after.
sys::Result<void> resetPeakRss(pid_t pid);

/// The first child of this process whose command name is `comm`; fails when
/// there is none.
sys::Result<pid_t> findChild(const std::string& comm);

/// "1.23 MiB".
std::string mib(std::int64_t kib);

/// The median of `values` (the mean of the middle two for an even count); 0
/// for none.
double median(std::vector<double> values);

}  // namespace bench
