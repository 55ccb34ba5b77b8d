#pragma once

#include <string>
#include <string_view>

#include "cmd/agent/stt_client.h"
#include "internal/log/logger.h"

namespace agent {

/// The outcome of `--check`: what to print on standard output and the exit
/// status (0 when every check passed, 1 when any failed).
struct CheckReport {
  std::string text;
  int status = 0;
};

/// Reads the configuration as a run does (`cfgPath`, then the working
/// directory's files; `logger` gets the records a run would write while
/// reading it), lists the effective settings, then tries each peer once: one
/// connection attempt to the broker, closed at once; one poll of the STT
/// service, judged by its status (200) and whether it decodes; and, when
/// metrics.listen is set, whether that address can be bound (released at
/// once). One line per setting and per check. Nothing is sent to the core and
/// nothing is uploaded.
CheckReport runCheck(logging::Logger& logger, std::string_view cfgPath, const STTLimits& limits = {});

}  // namespace agent
