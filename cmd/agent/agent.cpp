#include "cmd/agent/agent.h"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>

#include "cmd/agent/nats_connection.h"
#include "cmd/agent/poll_cycle.h"
#include "cmd/agent/run_loop.h"
#include "cmd/agent/signals.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"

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

void run(logging::Logger& logger, int argc, char** argv) {
  logger.info("Reading configuration");
  std::string cfgPath = argc > 1 ? argv[1] : "";
  auto cfg = config::ReadConfig(logger, cfgPath);
  if (!cfg) {
    logger.error(cfg.error().text);
    return;
  }
  logger.info("Configuration loaded");

  StopQueue& sig = initializeInterruptSignal();

  const auto& nats = cfg->Nats;
  logger.info(fmt::format("Connecting to NATS on {}", natsServersForLog(nats)));
  const NatsSettings brokerSettings = natsSettings(nats, cfg->STTService.Username);
  auto nc = connectNats(logger, sig, brokerSettings);
  if (!nc) {
    logger.error(nc.error().text);
    return;
  }
  logger.info("Connected to NATS");
  ClosingConnection connection(logger, std::move(*nc));

  const config::STTServiceConfig stt = cfg->STTService;
  const SttLimits limits;
  pollTranscriptionResults(sig, logger, kPollPeriod, [&] {
    // The client reconnects on its own without limit, but it still gives a
    // connection up for good on some errors (an authorization failure, say).
    // Then every request would fail for ever: open a new one, as at start.
    if (natsConnection_Status(connection.get()) == NATS_CONN_STATUS_CLOSED) {
      logger.error("NATS connection closed, connecting again");
      auto fresh = connectNats(logger, sig, brokerSettings);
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
    return runPollCycle(stt, limits, logger, connection.get());
  });
  logger.info("Done");
}

}  // namespace

int runAgent(int argc, char** argv) {
  logging::Logger logger;
  try {
    run(logger, argc, argv);
    return 0;
  } catch (const std::exception& e) {
    // Reached after the connection (if any) has been closed on the way out.
    logger.error(e.what());
    return 1;
  }
}

}  // namespace agent
