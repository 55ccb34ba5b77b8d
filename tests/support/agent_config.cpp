#include "tests/support/agent_config.h"

#include <fmt/format.h>

namespace support {

std::string agentConfig(std::string_view natsHost, int natsPort, std::string_view sttHost, std::string_view username) {
  return fmt::format("nats:\n  host: {}\n  port: {}\nstt_service:\n  host: {}\n  username: {}\n", natsHost, natsPort,
                     sttHost, username);
}

}  // namespace support
