/*
 * Turns the state file into the text of a listing: the configuration gives the path, the file is
 * read whole and decoded, then formatted a line a task. A step that fails logs its error and
 * returns at once with status 1 and empty text, so no partial listing comes out.
 */
#include "cmd/agent/tasks_listing.h"

#include <fmt/format.h>

#include <string>

#include "cmd/agent/state_file.h"
#include "internal/config/config.h"
#include "internal/sys/durable_file.h"

namespace agent {

TasksListing listTasks(logging::Logger& logger, std::string_view cfgPath) {
  auto cfg = config::ReadConfig(logger, std::string(cfgPath));
  if (!cfg) {
    logger.error(cfg.error().text);
    return {.text = {}, .status = 1};
  }
  const std::string& path = cfg->State.File;
  if (path.empty()) {
    return {.text = "Custody is in memory only (no state.file): no task is recorded\n", .status = 0};
  }
  // Read as it is, without the lock the running agent holds: the agent
  // replaces the file whole at every write, so it is never seen half written.
  auto text = sys::readRegularFile(path);
  if (!text) {
    logger.error(fmt::format("state.file {}: {}", path, text.error().text));
    return {.text = {}, .status = 1};
  }
  // A file not there yet records no task.
  const std::string content = text->value_or(std::string());
  // An absent or empty file skips the decoder and leaves this document without tasks, so the
  // result is the summary line alone, with zero counts and status 0.
  StateDocument document;
  if (!content.empty()) {
    auto decoded = decodeStateFile(content);
    if (!decoded) {
      logger.error(fmt::format("state.file {}: {}", path, decoded.error().text));
      return {.text = {}, .status = 1};
    }
    document = std::move(*decoded);
  }
  TasksListing listing;
  std::size_t atService = 0;
  for (const HeldTask& held : document.tasks) {
    if (held.atService()) ++atService;
    // The clock's epoch marks a time that was not recorded; it prints as "-" instead of a date in
    // 1970.
    const bool sinceKnown = held.since != std::chrono::system_clock::time_point{};
    listing.text +=
        fmt::format("id={} state={} job={} attempts={} failed_jobs={} since={} file={}\n", held.task.Id,
                    held.atService() ? "at_service" : "held", held.atService() ? held.job : "-", held.failedAttempts,
                    held.failedJobs, sinceKnown ? stateTimeText(held.since) : "-", held.task.Filename);
  }
  // Held is what remains after those at the service: 5 tasks with 2 there print as 3 held.
  listing.text += fmt::format("{} tasks in custody: {} held, {} at the STT service\n", document.tasks.size(),
                              document.tasks.size() - atService, atService);
  return listing;
}

}  // namespace agent
