#include "cmd/agent/run_loop.h"

#include "cmd/agent/ticker.h"

namespace agent {

void pollTranscriptionResults(StopQueue& sig, logging::Logger& logger, std::chrono::nanoseconds period,
                              const PollCycle& cycle) {
  Ticker ticker(period);
  for (;;) {
    if (waitForTickOrStop(ticker, sig) == Wake::Stop) {
      logger.info(kStoppingPolling);
      return;
    }
    if (!cycle()) return;
  }
}

}  // namespace agent
