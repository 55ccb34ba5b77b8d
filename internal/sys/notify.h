#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <string_view>

#include "internal/sys/error.h"
#include "internal/sys/unique_fd.h"

namespace sys {

/// Tells the service manager how the process is doing, as a unit of
/// Type=notify expects: one datagram per message to the socket named by
/// NOTIFY_SOCKET. Without that variable it sends nothing.
class Notifier {
 public:
  /// Reads NOTIFY_SOCKET (a path, or `@name` for an abstract socket),
  /// WATCHDOG_USEC and WATCHDOG_PID as they are now. A variable that cannot
  /// be used (an address too long, an unknown kind) disables what needs it.
  static Notifier fromEnvironment();

  /// A notifier that sends nothing.
  Notifier() = default;

  /// Whether messages go anywhere.
  bool enabled() const { return static_cast<bool>(fd_); }
  /// Whether the service manager wants WATCHDOG=1 from this process: set
  /// when WATCHDOG_USEC is a positive number and WATCHDOG_PID, if set, is ours.
  bool watchdogWanted() const { return watchdog_.count() > 0; }

  /// Sends `message` (lines of KEY=VALUE) as one datagram. Does nothing and
  /// succeeds when not enabled. Errors read "notify: REASON".
  Result<void> send(std::string_view message) const;

  Result<void> ready() const { return send("READY=1"); }
  Result<void> stopping() const { return send("STOPPING=1"); }
  Result<void> watchdog() const { return send("WATCHDOG=1"); }
  /// STATUS=`text`; a line feed in `text` would end the message's field, so
  /// it is sent as a space.
  Result<void> status(std::string_view text) const;

 private:
  UniqueFd fd_;
  sockaddr_un addr_{};
  socklen_t addrLen_ = 0;
  std::chrono::microseconds watchdog_{0};
};

/// The watchdog time-out the service manager enforces, read from the values
/// of WATCHDOG_USEC and WATCHDOG_PID (null when unset) for the process
/// `self`; zero when it wants none from `self`.
std::chrono::microseconds watchdogTimeout(const char* usec, const char* pid, pid_t self);

/// Whether `journalStream`, a JOURNAL_STREAM value ("DEVICE:INODE" in
/// decimal, as the service manager sets it), names the file with `device` and
/// `inode`. Anything else written there names nothing.
bool journalStreamNames(std::string_view journalStream, dev_t device, ino_t inode);

/// Whether file descriptor `fd` is the journal's stream: JOURNAL_STREAM, as
/// it is now, names its device and inode. False when the variable is unset (a
/// terminal, a pipe, a file) or inherited by a process whose descriptor was
/// sent elsewhere.
bool isJournal(int fd);

/// Whether standard error is the journal's stream (isJournal of 2).
bool stderrIsJournal();

}  // namespace sys
