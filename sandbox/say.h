#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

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

/// Prints "sandbox-`who`: `text`" on standard error.
inline void complain(std::string_view who, std::string_view text) { fmt::print(stderr, "sandbox-{}: {}\n", who, text); }

/// say() and complain() for one program, with format arguments.
class Voice {
 public:
  explicit constexpr Voice(std::string_view who) : who_(who) {}

  template <class... Args>
  void say(fmt::format_string<Args...> format, Args&&... args) const {
    sandbox::say(who_, fmt::format(format, std::forward<Args>(args)...));
  }

  template <class... Args>
  void complain(fmt::format_string<Args...> format, Args&&... args) const {
    sandbox::complain(who_, fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::string_view who_;
};

}  // namespace sandbox
