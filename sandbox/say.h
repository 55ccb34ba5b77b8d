#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace sandbox {

/// Prints one line on standard output, flushed at once so a reader of the file
/// sees it as it happens: the local time of day with milliseconds, `who`, a
/// colon and `text`, e.g. "14:07:09.120 stt: job-1 status 2 (in progress)".
/// The time lets scripts/demo put the lines of several processes in order.
inline void say(std::string_view who, std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  fmt::print(stdout, "{:02}:{:02}:{:02}.{:03} {}: {}\n", local.tm_hour, local.tm_min, local.tm_sec, millis, who, text);
  std::fflush(stdout);
}

}  // namespace sandbox
