#include "cmd/agent/agent.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_version.h"
#include "cmd/agent/check.h"
#include "cmd/agent/command_line.h"
#include "cmd/agent/core_rpc.h"
#include "cmd/agent/held_tasks.h"
#include "cmd/agent/job_watch.h"
#include "cmd/agent/late_spool.h"
#include "cmd/agent/nats_connection.h"
#include "cmd/agent/poll_cycle.h"
#include "cmd/agent/run_loop.h"
#include "cmd/agent/signals.h"
#include "cmd/agent/state_file.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/metrics_server.h"
#include "internal/metrics/process_metrics.h"
#include "internal/sys/notify.h"
#include "internal/sys/write_all.h"

namespace agent {
namespace {

/// The poll counts, to tell what the last cycle's poll came to.
struct PollTally {
  std::uint64_t ok, refused, failed, undecodable;

  static PollTally of(const metrics::AgentMetrics& m) {
    return {m.polls.ok.value(), m.polls.refused.value(), m.polls.failed.value(), m.polls.undecodable.value()};
  }
};

/// The service manager's one-line status after a cycle that started at
/// `start`, e.g. "last poll 12:00:05 ok; 3 handed over, 1 uploaded since start".
std::string cycleStatus(std::chrono::system_clock::time_point start, const PollTally& before,
                        const metrics::AgentMetrics& m) {
  const PollTally after = PollTally::of(m);
  std::string_view outcome = "not made";
  if (after.ok != before.ok) {
    outcome = "ok";
  } else if (after.refused != before.refused) {
    outcome = "refused";
  } else if (after.failed != before.failed) {
    outcome = "failed";
  } else if (after.undecodable != before.undecodable) {
    outcome = "undecodable";
  }
  const std::time_t t = std::chrono::system_clock::to_time_t(start);
  std::tm tm{};
  // A time localtime_r cannot convert leaves tm zero: the status shows 00:00:00.
  (void)localtime_r(&t, &tm);
  return fmt::format("last poll {:02}:{:02}:{:02} {}; {} handed over, {} uploaded since start", tm.tm_hour, tm.tm_min,
                     tm.tm_sec, outcome, m.handovers.ok.value(), m.uploads.ok.value());
}

/// Takes the tasks the state file kept into `held`, each with its record.
/// True when some did not fit and were given up: the file holds them still.
bool resumeHeldTasks(logging::Logger& logger, std::optional<StateFile>& stateFile, HeldTasks& held) {
  if (!stateFile) return false;
  ResumedState resumed = stateFile->resume(std::chrono::system_clock::now());
  if (resumed.parseError) {
    if (resumed.keptAs.empty()) {
      logger.error(resumed.moveError, {{"error", *resumed.parseError}});
    } else {
      logger.error(fmt::format("State file unreadable; kept as {}", resumed.keptAs), {{"error", *resumed.parseError}});
    }
  }
  bool givenUp = false;
  for (HeldTask& task : resumed.tasks) {
    logger.info("Resuming held task", {{"id", task.task.Id},
                                       {"file", task.task.Filename},
                                       {"attempts", static_cast<std::int64_t>(task.failedAttempts)}});
    if (!held.add(task.task, task.failedAttempts)) {
      givenUp = true;
      logger.error("Giving up upload; re-queue the recording at the core",
                   {{"id", task.task.Id},
                    {"file", task.task.Filename},
                    {"attempts", static_cast<std::int64_t>(task.failedAttempts)}});
    }
  }
  return givenUp;
}

/// Takes the late task replies an earlier run kept on disk but had not held
/// yet when it ended, each judged as a late reply is and passed to `hold`; a
/// task already held (resumed from the state file) is not taken twice.
template <class Hold>
void resumeLateReplies(logging::Logger& logger, metrics::AgentMetrics& counts, const SpoolLeftovers& leftovers,
                       const HeldTasks& held, Hold&& hold) {
  for (const sys::Error& error : leftovers.errors) logger.error(error.text);
  for (const SpooledReply& spooled : leftovers.replies) {
    const auto decoded = decodeTaskReply(spooled.reply);
    if (decoded && decoded->Status == 1 && held.holds(decoded->Data.Id)) continue;
    if (auto task = judgeLateReply(spooled.reply, logger, counts)) hold(*task);
  }
}

void run(logging::Logger& logger, const std::string& cfgPath) {
  logger.info("Reading configuration");
  auto cfg = config::ReadConfig(logger, cfgPath);
  if (!cfg) {
    logger.error(cfg.error().text);
    return;
  }
  // Locked for the agent's whole life: two agents on one file would upload
  // each other's tasks.
  std::optional<StateFile> stateFile;
  if (!cfg->State.File.empty()) {
    auto opened = StateFile::open(cfg->State.File);
    if (!opened) {
      logger.error(opened.error().text);
      return;
    }
    stateFile.emplace(std::move(*opened));
  }
  logger.setThreshold(cfg->Log.Level);
  logger.info("Configuration loaded");

  // Counted always (the service manager's status line reads them); served
  // only when an address is configured.
  metrics::AgentMetrics counts(kProjectVersion, kGitRevision);
  // Tasks handed out to this agent and not yet at the STT service, kept from
  // cycle to cycle, and in the state file when there is one.
  HeldTasks held;
  const bool resumedTooMany = resumeHeldTasks(logger, stateFile, held);
  // With a state file, late task replies are kept on disk as they come, until
  // the tasks they hold are in the state file.
  std::shared_ptr<LateReplySpool> spool;
  const auto removeTakenReplies = [&] {
    for (const sys::Error& error : spool->removeTaken()) logger.error(error.text);
  };
  const auto keepHeld = [&](const HeldTasks& tasks) {
    counts.heldTasks.set(static_cast<double>(tasks.size()));
    if (!stateFile) return;
    if (auto written = stateFile->write({tasks.tasks().begin(), tasks.tasks().end()}); !written) {
      counts.stateFileWrites.failed.add();
      logger.error(written.error().text);
      return;
    }
    counts.stateFileWrites.ok.add();
    if (spool) removeTakenReplies();
  };
  counts.heldTasks.set(static_cast<double>(held.size()));
  held.onChange(keepHeld);
  if (resumedTooMany) keepHeld(held);
  // A task the core answered after the request's time-out is the agent's to
  // upload: it joins the held tasks, or is given up when they are full.
  const auto holdLateTask = [&](const TranscriptionTask& task) {
    if (held.add(task)) return;
    counts.uploads.givenUp.add();
    logger.error("Giving up upload; re-queue the recording at the core",
                 {{"id", task.Id}, {"file", task.Filename}, {"attempts", std::int64_t{0}}});
  };
  // The spool files of late replies whose tasks are held (or were not tasks)
  // go once the state file has caught up with them.
  const auto settleTakenReplies = [&](const std::vector<std::string>& files) {
    if (!spool) return;
    spool->taken(files);
    if (!stateFile->behind()) removeTakenReplies();
  };
  if (stateFile) {
    SpoolLeftovers leftovers;
    spool = std::make_shared<LateReplySpool>(stateFile->path(), leftovers);
    resumeLateReplies(logger, counts, leftovers, held, holdLateTask);
    std::vector<std::string> files;
    files.reserve(leftovers.replies.size());
    for (const SpooledReply& reply : leftovers.replies) files.push_back(reply.path);
    settleTakenReplies(files);
  }
  sys::Result<sys::UniqueFd> listener = sys::UniqueFd();
  if (!cfg->Metrics.Listen.empty()) {
    listener = metrics::bindListener(cfg->Metrics.Listen);
    if (!listener) {
      logger.error(listener.error().text);
      return;
    }
  }

  auto signalQueue = initializeInterruptSignal();
  if (!signalQueue) {
    logger.error(signalQueue.error().text);
    return;
  }
  StopQueue& sig = **signalQueue;

  // Started once the stop signals are blocked, so its thread never takes one.
  std::unique_ptr<metrics::MetricsServer> server;
  if (*listener) {
    auto started = metrics::MetricsServer::start(
        std::move(*listener),
        {.metrics = [&counts] { return metrics::renderMetrics(counts) + metrics::scrapeProcessMetrics(); },
         .health = [&counts] { return metrics::checkHealth(counts, std::chrono::steady_clock::now()); },
         .live = [&counts] { return metrics::checkLiveness(counts, std::chrono::steady_clock::now()); }});
    if (!started) {
      logger.error(started.error().text);
      return;
    }
    server = std::move(*started);
  }
  const sys::Notifier notifier = sys::Notifier::fromEnvironment();
  // Failures to notify are not logged: the service manager is then gone or
  // misconfigured, and a record per cycle would only bury the log.
  const auto pingWatchdog = [&notifier] {
    if (notifier.watchdogWanted()) (void)notifier.watchdog();
  };

  const auto& nats = cfg->Nats;
  logger.info(fmt::format("Connecting to NATS on {}", natsServersForLog(nats)));
  BrokerConnection connection(logger, natsSettings(nats, cfg->STTService.Username), counts.brokerConnected,
                              pingWatchdog);
  if (!connection.open(sig)) {
    (void)notifier.stopping();
    logger.error(kInterrupted);
    return;
  }
  (void)notifier.ready();
  CoreLink core(connection.get(), spool);

  const STTClient stt(cfg->STTService);
  // When each unfinished job was first seen, so that a stuck one is let go.
  JobWatch watch(cfg->STTService.StuckAfter);
  const auto takeLateTasks = [&] {
    LateTasks late = core.takeLateTasks(logger, counts);
    for (const TranscriptionTask& task : late.tasks) holdLateTask(task);
    settleTakenReplies(late.files);
  };
  pollTranscriptionResults(
      sig, logger, kPollPeriod,
      [&] {
        const auto startWall = std::chrono::system_clock::now();
        const auto start = std::chrono::steady_clock::now();
        counts.cycleStarted(start);
        const PollTally before = PollTally::of(counts);
        switch (connection.reopenIfClosed(sig)) {
          case BrokerConnection::Renewal::Kept:
            break;
          case BrokerConnection::Renewal::Renewed:
            core.attach(connection.get());
            break;
          case BrokerConnection::Renewal::Stopped:
            // The agent was running: a stop here ends it as a stop between
            // cycles would, not as an interrupted start.
            logger.info(kStoppingPolling);
            return false;
        }
        takeLateTasks();
        connection.refreshGauge();
        // A write that failed is tried again at every cycle until one succeeds.
        if (stateFile && stateFile->behind()) keepHeld(held);
        const bool goOn = runPollCycle(stt, logger, core, held, counts, watch, {startWall, start});
        connection.refreshGauge();
        counts.cycles.add();
        counts.cycleDuration.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        counts.cycleEnded(std::chrono::steady_clock::now());
        (void)notifier.status(cycleStatus(startWall, before, counts));
        pingWatchdog();
        return goOn;
      },
      {.fd = core.lateReplyFd(), .serve = takeLateTasks});
  // A reply that came while the last cycle ran, or is on its way now, holds a
  // task the core will not hand out again: take it before the held tasks are
  // kept or reported.
  core.stopListening(kLateReplyDrain);
  takeLateTasks();
  (void)notifier.stopping();
  for (const HeldTask& kept : held.tasks()) {
    if (stateFile) {
      logger.info("Held task kept for the next start", {{"id", kept.task.Id}, {"file", kept.task.Filename}});
    } else {
      logger.warn("Recording not uploaded; re-queue it at the core",
                  {{"id", kept.task.Id}, {"file", kept.task.Filename}});
    }
  }
  logger.info("Done");
}

}  // namespace

int runAgent(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto line = parseCommandLine(args);
  if (!line) {
    (void)sys::writeAll(STDERR_FILENO, fmt::format("agent: {}\n\n{}", line.error().text, usageText()));
    return 2;
  }
  switch (line->mode) {
    case Mode::Help:
      (void)sys::writeAll(STDOUT_FILENO, usageText());
      return 0;
    case Mode::Version:
      (void)sys::writeAll(STDOUT_FILENO, versionText());
      return 0;
    case Mode::Check: {
      logging::Logger logger;
      logger.setPriorityPrefix(sys::stderrIsJournal());
      const CheckReport report = runCheck(logger, line->configPath);
      (void)sys::writeAll(STDOUT_FILENO, report.text);
      return report.status;
    }
    case Mode::CheckConfig: {
      logging::Logger logger;
      const CheckReport report = runConfigCheck(logger, line->configPath);
      (void)sys::writeAll(STDOUT_FILENO, report.text);
      return report.status;
    }
    case Mode::Run:
      break;
  }

  logging::Logger logger;
  logger.setPriorityPrefix(sys::stderrIsJournal());
  try {
    run(logger, line->configPath);
    return 0;
  } catch (const std::exception& e) {
    // Reached after the connection (if any) has been closed on the way out.
    logger.error(e.what());
    return 1;
  }
}

}  // namespace agent
