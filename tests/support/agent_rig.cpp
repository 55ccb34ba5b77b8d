/*
 * Builds the optional peers, writes the agent's configuration from the peers' addresses and
 * launches the agent at most once. The constructor sets up the relay before any configuration is
 * made, since sttUrl looks at relay_ to decide which address the agent is given. Accessors throw
 * std::logic_error when their piece is absent.
 */
#include "tests/support/agent_rig.h"

#include <signal.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_config.h"

namespace support {

AgentRig::AgentRig(AgentRigOptions options) {
  if (options.stt == SttPeer::JobBook) {
    jobs_.emplace(stt);
    jobs_->setRemovalCheck(heldByCore([this] { return core.requests(agent::kHandOverSubject); }));
  }
  if (options.relay) {
    relay_.emplace(stt.port());
    relay_->open();
  }
}

SttJobs& AgentRig::jobs() {
  if (!jobs_) throw std::logic_error("the rig has no job book");
  return *jobs_;
}

TcpRelay& AgentRig::relay() {
  if (!relay_) throw std::logic_error("the rig has no relay");
  return *relay_;
}

std::string AgentRig::sttUrl() const {
  return relay_ ? "http://127.0.0.1:" + std::to_string(relay_->port()) : stt.url();
}

std::string AgentRig::config(std::string_view sttUrl) const {
  // The stt_service section comes last, so the lines extend it.
  return agentConfig("127.0.0.1", broker.port(), sttUrl.empty() ? this->sttUrl() : std::string(sttUrl)) + sttKeys;
}

AgentProcess& AgentRig::start(std::string_view sttUrl, std::vector<std::string> args) {
  if (agent_) throw std::logic_error("the agent has been started already");
  // sttKeys and child are read from here on, so changing them after start does not reach the
  // agent.
  dir.write("config.yml", config(sttUrl));
  agent_.emplace(std::move(args), dir.path(), child);
  logCheck_.emplace(*agent_);
  return *agent_;
}

AgentProcess& AgentRig::agent() {
  if (!agent_) throw std::logic_error("the agent has not been started");
  return *agent_;
}

// Throws if the agent was not started. An empty result leaves it running, for ~AgentProcess to
// kill.
std::optional<int> AgentRig::stop(std::chrono::milliseconds timeout) {
  agent().signal(SIGTERM);
  return agent().waitExit(timeout);
}

}  // namespace support
