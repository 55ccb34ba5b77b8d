#pragma once

namespace support {

class AgentProcess;

/// Judges the log of an agent that a test ran. When it goes out of scope it
/// ends the agent if it still runs, expects every line of the log to be a
/// well-formed record, and prints the log (and standard output) when the test
/// has failed, so that a failure can be read against what the agent did.
/// Declare it right after the agent, so that it runs first.
class LogCheck {
 public:
  explicit LogCheck(AgentProcess& agent) : agent_(agent) {}
  ~LogCheck();
  LogCheck(const LogCheck&) = delete;
  LogCheck& operator=(const LogCheck&) = delete;

 private:
  AgentProcess& agent_;
};

}  // namespace support
