#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/agent_log.h"

namespace support {

/// The real agent binary as a child process, its standard error and standard
/// output collected as they come. The destructor kills it if it still runs.
class AgentProcess {
 public:
  /// Starts the binary with `args` in the working directory `cwd`.
  AgentProcess(std::vector<std::string> args, const std::string& cwd);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  void signal(int signo);
  /// The exit status once the process has ended, or nothing after `timeout`.
  /// A process ended by a signal reports 128 + the signal number.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  /// Waits until a stderr line contains `needle` `count` times in all.
  bool waitForLine(std::string_view needle, std::chrono::milliseconds timeout, int count = 1);

  std::vector<std::string> stderrLines();
  std::string stdoutText();

 private:
  void readLoop(int errFd, int outFd);

  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string err_;
  std::string out_;
};

}  // namespace support
