#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_log.h"

namespace support {

/// What the agent's process starts with beyond the usual.
struct ChildSetup {
  /// Its limit of open descriptors (RLIMIT_NOFILE), when set.
  std::optional<unsigned> maxDescriptors;
  /// Standard error is a pipe whose read end is closed before the child
  /// starts: nobody reads a record, and `log()` stays empty.
  bool stderrUnread = false;
  /// It runs as support::unprivilegedUser() (see unprivileged.h), so that
  /// permission bits stop it even when the tests run as root.
  bool unprivileged = false;
  /// Standard descriptors (0, 1 or 2) closed when the binary starts, as a
  /// shell's `2>&-` leaves them. A closed standard output or error reads as
  /// empty.
  std::vector<int> closedStandard;
};

/// The real agent binary as a child process. Its standard error is read as
/// it comes, one record a line; its standard output is kept as text. The
/// destructor kills it if it still runs.
class AgentProcess {
 public:
  /// Starts the binary with `args` in the working directory `cwd`.
  AgentProcess(std::vector<std::string> args, const std::string& cwd, const ChildSetup& child = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  void signal(int signo);
  /// The exit status once the process has ended, or nothing after `timeout`.
  /// A process ended by a signal reports 128 + the signal number.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

  /// The records of its log so far (complete lines only), in order.
  std::vector<LogRecord> log();
  /// Waits until the log holds `count` records in all that `match` accepts.
  bool waitFor(const RecordMatch& match, std::chrono::milliseconds timeout, std::size_t count = 1);
  /// Waits until `holds` is true of the log so far; it is asked again each
  /// time more of the log arrives, with this object locked, so it must not
  /// call back into it.
  bool waitForLog(const std::function<bool(const std::vector<LogRecord>& log)>& holds,
                  std::chrono::milliseconds timeout);
  std::string stdoutText();

 private:
  void readLoop(int errFd, int outFd);
  /// Turns the complete lines at the start of `pending` into records; its
  /// first `scanned` bytes are known to hold no line feed.
  void takeLines(std::string& pending, std::size_t scanned);

  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LogRecord> log_;
  std::string out_;
};

}  // namespace support
