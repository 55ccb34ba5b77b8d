#pragma once

#include <optional>
#include <string>

#include "internal/sys/error.h"
#include "internal/sys/unique_fd.h"

namespace agent {

/// Where the waits learn of a stop request. `fd()` becomes readable when an
/// entry is waiting; `take()` removes it. A queue may also carry requests to
/// read the credential files again, which make `fd()` readable as well.
class StopQueue {
 public:
  virtual ~StopQueue() = default;
  virtual int fd() const = 0;
  /// Takes the waiting stop entry, if any, and returns its signal number.
  virtual std::optional<int> take() = 0;
  /// Takes the request to read the credential files again that the last
  /// take() found beside no stop; false when there was none.
  virtual bool takeReload() { return false; }
  /// True when a stop entry waits, which is left as it is. Safe to ask from
  /// another thread while the owner's thread does not take().
  virtual bool stopWaiting() const;
};

/// The stop-signal queue `sig`: SIGINT and SIGTERM no longer end the process
/// but wait here, one at a time (a signal that arrives while one waits is
/// dropped); SIGHUP waits here too, as a request to read the credential files
/// again. Blocks the three signals in the calling thread, so it must be made
/// before any other thread starts; threads started later inherit the block.
class SignalQueue final : public StopQueue {
 public:
  SignalQueue();

  /// Why the queue could not be made (no descriptor left, say); empty when
  /// it was.
  const std::string& error() const { return error_; }

  int fd() const override { return fd_.get(); }
  std::optional<int> take() override;
  bool takeReload() override;
  bool stopWaiting() const override;

 private:
  /// Reads every signal waiting on the descriptor into the two slots; only
  /// take() does, so the descriptor is readable whenever a signal is unread.
  void drain();

  sys::UniqueFd fd_;
  std::string error_;
  std::optional<int> stop_;  ///< a stop signal read but not yet taken
  bool reload_ = false;      ///< a SIGHUP read but not yet taken
};

/// True when an entry waits in `queue`, which is left as it is.
bool stopPending(const StopQueue& queue);

/// Arms SIGINT and SIGTERM and returns the queue they now go to, or why it
/// could not be made.
sys::Result<SignalQueue*> initializeInterruptSignal();

}  // namespace agent
