#pragma once

#include <string>
#include <string_view>

namespace support {

/// A complete agent configuration in YAML.
std::string agentConfig(std::string_view natsHost, int natsPort, std::string_view sttHost,
                        std::string_view username = "agent-01");

}  // namespace support
