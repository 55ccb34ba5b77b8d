#include "cmd/agent/agent.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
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
#include "cmd/agent/busy_service.h"
#include "cmd/agent/check.h"
#include "cmd/agent/command_line.h"
#include "cmd/agent/core_rpc.h"
#include "cmd/agent/job_watch.h"
#include "cmd/agent/nats_connection.h"
#include "cmd/agent/poll_cycle.h"
#include "cmd/agent/run_loop.h"
#include "cmd/agent/signals.h"
#include "cmd/agent/state_file.h"
#include "cmd/agent/task_custody.h"
#include "cmd/agent/tasks_listing.h"
#include "internal/config/config.h"
#include "internal/config/config_files.h"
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
  // A failure leaves tm zero: the status line then shows 00:00:00.
  (void)localtime_r(&t, &tm);
  return fmt::format("last poll {:02}:{:02}:{:02} {}; {} handed over, {} uploaded since start", tm.tm_hour, tm.tm_min,
                     tm.tm_sec, outcome, m.handovers.ok.value(), m.uploads.ok.value());
}

/// How a run ended: the exit status --strict-exit gives it.
enum class RunEnd {
  Stopped,  ///< a stop signal, before or after the broker was connected
  Failed,   ///< something the agent cannot go on without (see the ERROR record)
};

RunEnd run(logging::Logger& logger, const std::string& cfgPath) {
  logger.info("Reading configuration");
  auto cfg = config::ReadConfig(logger, cfgPath);
  if (!cfg) {
    logger.error(cfg.error().text);
    return RunEnd::Failed;
  }
  // Locked for the agent's whole life: two agents on one file would upload
  // each other's tasks.
  std::optional<StateFile> stateFile;
  if (!cfg->State.File.empty()) {
    auto opened = StateFile::open(cfg->State.File);
    if (!opened) {
      logger.error(opened.error().text);
      return RunEnd::Failed;
    }
    stateFile.emplace(std::move(*opened));
  }
  logger.setThreshold(cfg->Log.Level);
  logger.info("Configuration loaded");

  // Counted always (the service manager's status line reads them); served
  // only when an address is configured.
  metrics::AgentMetrics counts(kProjectVersion, kGitRevision);
  // The tasks the core handed this agent, kept from cycle to cycle until the
  // core has their transcriptions, and in the state file when there is one.
  TaskCustody custody(logger, counts, std::move(stateFile), {.failedJobRetries = cfg->STTService.FailedJobRetries});
  custody.resume(std::chrono::system_clock::now());
  sys::Result<sys::UniqueFd> listener = sys::UniqueFd();
  if (!cfg->Metrics.Listen.empty()) {
    listener = metrics::bindListener(cfg->Metrics.Listen);
    if (!listener) {
      logger.error(listener.error().text);
      return RunEnd::Failed;
    }
  }

  auto signalQueue = initializeInterruptSignal();
  if (!signalQueue) {
    logger.error(signalQueue.error().text);
    return RunEnd::Failed;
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
      return RunEnd::Failed;
    }
    server = std::move(*started);
  }
  // Failures to notify are not logged: the service manager is then gone or
  // misconfigured, and a record per cycle would only bury the log.
  const sys::Notifier notifier = sys::Notifier::fromEnvironment();
  // Ready once all that could end the start has passed but the wait for the
  // broker, which lasts as long as the broker is away: a start (and a package
  // upgrade's restart) never waits for it.
  (void)notifier.ready();
  (void)notifier.status("Connecting to NATS");
  const auto pingWatchdog = [&notifier] {
    if (notifier.watchdogWanted()) (void)notifier.watchdog();
  };

  const auto& nats = cfg->Nats;
  logger.info(fmt::format("Connecting to NATS on {}", natsServersForLog(nats)));
  BrokerConnection connection(logger, natsSettings(nats, cfg->STTService.Username), counts.brokerConnected,
                              pingWatchdog);
  STTClient stt(cfg->STTService);
  // SIGHUP: the files that hold secrets and keys are read again for the next
  // connection and the next request; when one of them fails, all that was
  // read before stays in use.
  const auto rereadCredentialFiles = [&] {
    config::Config fresh = *cfg;
    const std::vector<std::string> errors = config::readNamedFiles(fresh);
    if (!errors.empty()) {
      logger.error("Could not read the credential files again",
                   {{"error", fmt::format("{}", fmt::join(errors, "; "))}});
      return;
    }
    *cfg = std::move(fresh);
    connection.setSettings(natsSettings(cfg->Nats, cfg->STTService.Username));
    stt = STTClient(cfg->STTService);
    logger.info("Credential files read again");
  };
  connection.setReload(rereadCredentialFiles);
  if (!connection.open(sig)) {
    (void)notifier.stopping();
    logger.error(kInterrupted);
    return RunEnd::Stopped;
  }
  // The inbox prefix the state file keeps for every run. With one, the
  // replies to the task requests an earlier run sent and did not live to take
  // come to this run's late-reply hook; without a state file, the link
  // listens on a fresh inbox of its own and such replies reach nobody.
  CoreLink core(
      connection.get(), logger, custody.lateReplyHook(),
      {.prefix = custody.inbox(), .earlierLivesUntil = std::chrono::steady_clock::now() + kEarlierRunReplies});

  // When each unfinished job was first seen, so that a stuck one is let go.
  JobWatch watch(cfg->STTService.StuckAfter);
  // What a busy service asked the agent to wait for.
  BusyService busy;
  const auto takeLateReplies = [&custody] { custody.takeLateReplies(); };
  RunEnd end = RunEnd::Stopped;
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
        // Stopped here, the held tasks stay in the file for the next start.
        if (!custody.keepLock()) {
          end = RunEnd::Failed;
          return false;
        }
        custody.takeLateReplies();
        connection.refreshGauge();
        // A write that failed is tried again at every cycle until one succeeds.
        custody.catchUp();
        const bool goOn = runPollCycle(stt, logger, core, custody, counts, watch, busy, cfg->STTService.MaxJobs,
                                       {startWall, start}, [&sig] { return stopPending(sig); });
        connection.refreshGauge();
        counts.cycles.add();
        counts.cycleDuration.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        counts.cycleEnded(std::chrono::steady_clock::now());
        (void)notifier.status(cycleStatus(startWall, before, counts));
        pingWatchdog();
        if (!goOn) end = RunEnd::Failed;
        return goOn;
      },
      {.fd = custody.lateReplyFd(), .serve = takeLateReplies}, rereadCredentialFiles);
  // A reply that came while the last cycle ran, or is on its way now, holds a
  // task the core will not hand out again: take it before the held tasks are
  // kept or reported.
  core.stopListening(kLateReplyDrain);
  custody.takeLateReplies();
  (void)notifier.stopping();
  custody.reportAtStop();
  logger.info("Done");
  return end;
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
      (void)sys::writeAll(STDOUT_FILENO, report.text(sys::isJournal(STDOUT_FILENO)));
      return report.status;
    }
    case Mode::CheckConfig: {
      logging::Logger logger;
      logger.setPriorityPrefix(sys::stderrIsJournal());
      const CheckReport report = runConfigCheck(logger, line->configPath);
      (void)sys::writeAll(STDOUT_FILENO, report.text(sys::isJournal(STDOUT_FILENO)));
      return report.status;
    }
    case Mode::Tasks: {
      logging::Logger logger;
      logger.setPriorityPrefix(sys::stderrIsJournal());
      const TasksListing listing = listTasks(logger, line->configPath);
      (void)sys::writeAll(STDOUT_FILENO, listing.text);
      return listing.status;
    }
    case Mode::Run:
      break;
  }

  logging::Logger logger;
  logger.setPriorityPrefix(sys::stderrIsJournal());
  try {
    const RunEnd end = run(logger, line->configPath);
    return end == RunEnd::Failed && line->strictExit ? 1 : 0;
  } catch (const std::exception& e) {
    // Reached after the connection (if any) has been closed on the way out.
    logger.error(e.what());
    return 1;
  }
}

}  // namespace agent
