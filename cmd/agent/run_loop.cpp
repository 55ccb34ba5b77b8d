/*
 * Waits for one event at a time and serves it on the calling thread, so a stop, a reload or the
 * wakeup never cuts into a running cycle.
 */
#include "cmd/agent/run_loop.h"

#include "cmd/agent/stop_notice.h"
#include "cmd/agent/ticker.h"

namespace agent {

void pollTranscriptionResults(StopQueue& sig, logging::Logger& logger, std::chrono::nanoseconds period,
                              const PollCycle& cycle, const Wakeup& wakeup, const std::function<void()>& reload) {
  Ticker ticker(period);
  if (!ticker.error().empty()) logger.error(ticker.error());
  for (;;) {
    const Wake wake = waitForTickOrStop(ticker, sig, wakeup.fd);
    if (wake == Wake::Stop) {
      logger.info(kStoppingPolling);
      return;
    }
    // Serving the descriptor or a reload runs no cycle; only a tick gets past these checks.
    if (wake == Wake::Other) {
      wakeup.serve();
      continue;
    }
    if (wake == Wake::Reload) {
      if (reload) reload();
      continue;
    }
    bool goOn = false;
    {
      // Scoped to this block, so the notice is gone before the loop waits on `sig` again.
      const StopNotice notice(sig, logger);
      goOn = cycle();
    }
    if (!goOn) return;
  }
}

}  // namespace agent
