#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/stt_client.h"
#include "internal/log/logger.h"

namespace agent {

/// The outcome of `--check`: what to print on standard output and the exit
/// status (0 when every check passed, 1 when any failed).
struct CheckReport {
  /// One line of the report, without its line feed, and how grave it is.
  struct Line {
    logging::Level level;
    std::string text;
  };
  std::vector<Line> lines;
  int status = 0;

  /// Adds a line.
  void add(logging::Level level, std::string text);
  /// Adds the line "check <what>: <result>" (INFO), or "check <what>: FAILED:
  /// <error>" (ERROR) and status 1.
  void verdict(std::string_view what, const sys::Result<std::string>& result);
  /// The lines as printed, each ending in a line feed; with `priorityPrefix`,
  /// each starts with its syslog priority (logging::priorityPrefix), for the
  /// journal.
  std::string text(bool priorityPrefix = false) const;
};

/// Reads the configuration exactly as a run does (secret and certificate
/// files included; `logger` gets the records a run would write while reading
/// it) and contacts nothing. One line "warning: unknown key "<dotted
/// name>" (line N)" (WARN) per key that no setting reads (a warning changes
/// no status), then "check configuration: ok" (status 0) or "check
/// configuration: FAILED: <error>" (status 1). When the configuration is
/// sound, also what a run would meet before it contacts anyone:
/// "check state file <path>: ..." when state.file is set, as runCheck gives
/// it (the folder and the lock tried as a run takes them, the lock let go at
/// once, nothing made), and "check metrics listen <address>: ok (well formed,
/// not bound)" or "...: FAILED: listen on <address>: <why>" when
/// metrics.listen is set; nothing is bound, as the port's being free is a
/// matter for the run.
CheckReport runConfigCheck(logging::Logger& logger, std::string_view cfgPath);

/// Reads the configuration as runConfigCheck does (the same warnings and
/// verdict line), lists the effective settings (one line per key, secrets
/// masked), then tries each peer once: one
/// connection attempt to the broker, closed at once; one poll of the STT
/// service, judged by its status (200) and whether it decodes; and, when
/// metrics.listen is set, whether that address can be bound (released at
/// once). One line per setting and per check. Nothing is sent to the core and
/// nothing is uploaded.
CheckReport runCheck(logging::Logger& logger, std::string_view cfgPath, const STTLimits& limits = {});

}  // namespace agent
