#include "cmd/agent/agent.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/agent/check.h"
#include "cmd/agent/command_line.h"
#include "cmd/agent/job_watch.h"
#include "cmd/agent/nats_connection.h"
#include "cmd/agent/poll_cycle.h"
#include "cmd/agent/run_loop.h"
#include "cmd/agent/signals.h"
#include "cmd/agent/upload_hold.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/metrics_server.h"
#include "internal/sys/notify.h"
#include "internal/sys/write_all.h"

namespace agent {
namespace {

/// Holds the open connection; however the agent leaves, the connection is
/// announced and closed exactly once on the way out.
class ClosingConnection {
 public:
  ClosingConnection(logging::Logger& logger, NatsConnection nc) : logger_(logger), nc_(std::move(nc)) {}
  ~ClosingConnection() {
    logger_.info("Closing NATS connection");
    nc_.reset();
  }
  ClosingConnection(const ClosingConnection&) = delete;
  ClosingConnection& operator=(const ClosingConnection&) = delete;

  natsConnection* get() const { return nc_.get(); }
  /// Puts a fresh connection in place of one the client gave up.
  void replace(NatsConnection nc) { nc_ = std::move(nc); }

 private:
  logging::Logger& logger_;
  NatsConnection nc_;
};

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
  localtime_r(&t, &tm);
  return fmt::format("last poll {:02}:{:02}:{:02} {}; {} handed over, {} uploaded since start", tm.tm_hour, tm.tm_min,
                     tm.tm_sec, outcome, m.handovers.ok.value(), m.uploads.ok.value());
}

/// The version as transcription_agent_build_info labels it.
std::string versionLabel() {
  std::string text = versionText();
  text.pop_back();  // the line feed
  return text.substr(text.find(' ') + 1);
}

void run(logging::Logger& logger, const std::string& cfgPath) {
  logger.info("Reading configuration");
  auto cfg = config::ReadConfig(logger, cfgPath);
  if (!cfg) {
    logger.error(cfg.error().text);
    return;
  }
  logger.setThreshold(cfg->Log.Level);
  logger.info("Configuration loaded");

  // Counted always (the service manager's status line reads them); served
  // only when an address is configured.
  metrics::AgentMetrics counts(versionLabel());
  sys::Result<sys::UniqueFd> listener = sys::UniqueFd();
  if (!cfg->Metrics.Listen.empty()) {
    listener = metrics::bindListener(cfg->Metrics.Listen);
    if (!listener) {
      logger.error(listener.error().text);
      return;
    }
  }

  StopQueue& sig = initializeInterruptSignal();

  // Started once the stop signals are blocked, so its thread never takes one.
  std::unique_ptr<metrics::MetricsServer> server;
  if (*listener) {
    auto started = metrics::MetricsServer::start(
        std::move(*listener),
        {.metrics = [&counts] { return metrics::renderMetrics(counts); },
         .health = [&counts] { return metrics::checkHealth(counts, std::chrono::steady_clock::now()); }});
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
  const auto brokerState = [&counts](natsConnection* nc) {
    counts.brokerConnected.set(natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED ? 1 : 0);
  };

  const auto& nats = cfg->Nats;
  logger.info(fmt::format("Connecting to NATS on {}", natsServersForLog(nats)));
  const NatsSettings brokerSettings = natsSettings(nats, cfg->STTService.Username);
  auto nc = connectNats(logger, sig, brokerSettings, kConnectRetryPeriod, pingWatchdog);
  if (!nc) {
    (void)notifier.stopping();
    logger.error(nc.error().text);
    return;
  }
  logger.info("Connected to NATS");
  ClosingConnection connection(logger, std::move(*nc));
  counts.brokerConnected.set(1);
  (void)notifier.ready();

  const config::STTServiceConfig stt = cfg->STTService;
  const SttLimits limits;
  // A task whose upload failed, kept from cycle to cycle; in memory only.
  UploadHold hold;
  // When each unfinished job was first seen, so that a stuck one is let go.
  JobWatch watch(stt.StuckAfter);
  pollTranscriptionResults(sig, logger, kPollPeriod, [&] {
    const auto startWall = std::chrono::system_clock::now();
    const auto start = std::chrono::steady_clock::now();
    const PollTally before = PollTally::of(counts);
    // The client reconnects on its own without limit, but it still gives a
    // connection up for good on some errors (an authorization failure, say).
    // Then every request would fail for ever: open a new one, as at start.
    if (natsConnection_Status(connection.get()) == NATS_CONN_STATUS_CLOSED) {
      logger.error("NATS connection closed, connecting again");
      counts.brokerConnected.set(0);
      auto fresh = connectNats(logger, sig, brokerSettings, kConnectRetryPeriod, pingWatchdog);
      if (!fresh) {
        // The agent was running: a stop here ends it as a stop between
        // cycles would, not as an interrupted start.
        if (fresh.error().text == kInterrupted) {
          logger.info(kStoppingPolling);
        } else {
          logger.error(fresh.error().text);
        }
        return false;
      }
      logger.info("Connected to NATS");
      connection.replace(std::move(*fresh));
    }
    brokerState(connection.get());
    const bool goOn = runPollCycle(stt, limits, logger, connection.get(), hold, &counts, &watch);
    brokerState(connection.get());
    counts.cycles.add();
    counts.cycleDuration.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (void)notifier.status(cycleStatus(startWall, before, counts));
    pingWatchdog();
    return goOn;
  });
  (void)notifier.stopping();
  if (const auto& held = hold.task()) {
    logger.warn("Recording not uploaded; re-queue it at the core", {{"id", held->Id}, {"file", held->Filename}});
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
      const CheckReport report = runCheck(logger, line->configPath);
      (void)sys::writeAll(STDOUT_FILENO, report.text);
      return report.status;
    }
    case Mode::Run:
      break;
  }

  logging::Logger logger;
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
