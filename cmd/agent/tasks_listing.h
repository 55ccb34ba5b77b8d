#pragma once

#include <string>
#include <string_view>

#include "internal/log/logger.h"

namespace agent {

/// What --tasks prints and the status it exits with.
struct TasksListing {
  /// One line a task in custody, then a summary line.
  std::string text;
  int status = 0;
};

/// The custody the state file of the configuration at `cfgPath` records, read
/// without its lock and without contacting anyone, so that it is safe beside
/// a running agent: a line a task, `id=42 state=at_service job=job-17
/// attempts=0 failed_jobs=0 since=2026-12-17T10:00:00Z file=/recordings/42.mp3`
/// (`job=-` for a held task, `since=-` when not known, the file last and as
/// it is), in the file's order (held first), then "N tasks in custody: H
/// held, S at the STT service". Without `state.file` one line says custody
/// is in memory only. Status 1, after an ERROR on `logger`, when the
/// configuration or the file cannot be read.
TasksListing listTasks(logging::Logger& logger, std::string_view cfgPath);

}  // namespace agent
