#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/fake_core.h"
#include "tests/support/fake_stt.h"
#include "tests/support/log_check.h"
#include "tests/support/nats_server.h"
#include "tests/support/stt_jobs.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/temp_dir.h"

namespace support {

/// How the rig's fake STT service answers.
enum class SttPeer {
  Scripted,  ///< as the test scripts it (FakeStt's replies and hooks)
  JobBook,   ///< as a service with a book of jobs (SttJobs)
};

/// What the rig puts up beyond the broker, the core and the service.
struct AgentRigOptions {
  SttPeer stt = SttPeer::Scripted;
  /// A TcpRelay (open) in front of the service: the agent knows the relay's
  /// address, so a test can reset its connections.
  bool relay = false;
};

/// The real agent among its peers, for a test that runs the binary: a broker
/// on a free port, the fake core on it, the fake STT service, a temporary
/// folder that the agent runs in, and a job book over the service if asked.
/// The test scripts the peers, starts the agent, acts and asserts. The pieces
/// are built in that order and taken down in reverse, so the agent goes
/// first; as it goes, a LogCheck expects every line of its log to be a
/// well-formed record and prints the log if the test has failed.
///
/// The agent may still run when the test's own variables go (a failed
/// assertion returns early), so whatever a peer's hook or observer uses must
/// be declared before the rig or be captured by value.
class AgentRig {
 public:
  /// With a job book, a removal is checked against what the rig's core holds
  /// (see heldByCore); SttJobs::setRemovalCheck replaces that.
  explicit AgentRig(SttPeer peer = SttPeer::Scripted) : AgentRig(AgentRigOptions{.stt = peer}) {}
  explicit AgentRig(AgentRigOptions options);
  AgentRig(const AgentRig&) = delete;
  AgentRig& operator=(const AgentRig&) = delete;

  /// The job book; only with SttPeer::JobBook.
  SttJobs& jobs();
  /// The relay in front of the service; only with AgentRigOptions::relay.
  TcpRelay& relay();
  /// The service's URL as the agent knows it: the relay's when there is one.
  std::string sttUrl() const;

  /// A configuration naming the broker and `sttUrl`, or the fake service
  /// (through the relay, if any) when `sttUrl` is empty.
  std::string config(std::string_view sttUrl = {}) const;
  /// Writes `config.yml` (see config()) into the folder and starts the agent
  /// there with `args`.
  AgentProcess& start(std::string_view sttUrl = {}, std::vector<std::string> args = {});
  /// The agent, once started.
  AgentProcess& agent();
  /// Sends SIGTERM and waits for the agent to end: its exit status, or
  /// nothing when it did not end within `timeout`.
  std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  /// The agent's log so far.
  std::vector<LogRecord> log() { return agent().log(); }

  NatsServer broker;
  FakeCore core{broker.url()};
  FakeStt stt;
  TempDir dir;
  /// Lines added to the configuration's stt_service section, each indented
  /// by two spaces and ended by a line feed ("  max_jobs: 3\n").
  std::string sttKeys;
  /// What the agent's process starts with beyond the usual; set before start.
  ChildSetup child;

 private:
  std::optional<SttJobs> jobs_;
  std::optional<TcpRelay> relay_;  ///< after the service: it goes first
  std::optional<AgentProcess> agent_;
  std::optional<LogCheck> logCheck_;
};

}  // namespace support
