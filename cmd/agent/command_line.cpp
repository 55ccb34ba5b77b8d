#include "cmd/agent/command_line.h"

#include <fmt/format.h>

#include "agent_version.h"

namespace agent {

sys::Result<CommandLine> parseCommandLine(std::span<const std::string_view> args) {
  CommandLine line;
  bool pathGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!arg.starts_with('-')) {
      if (pathGiven) return sys::fail(fmt::format("a second configuration file: {}", arg));
      pathGiven = true;
      line.configPath = std::string(arg);
      continue;
    }
    if (pathGiven) return sys::fail(fmt::format("{} after the configuration file", arg));
    if (arg == "--help" || arg == "--version") {
      if (args.size() != 1) return sys::fail(fmt::format("{} takes no other argument", arg));
      line.mode = arg == "--help" ? Mode::Help : Mode::Version;
      continue;
    }
    if (arg == "--check") {
      if (i != 0) return sys::fail("--check given twice");
      line.mode = Mode::Check;
      continue;
    }
    return sys::fail(fmt::format("unknown flag {}", arg));
  }
  return line;
}

std::string usageText() {
  return "Usage: agent [--check] [config-file]\n"
         "       agent --help | --version\n"
         "\n"
         "Links the core service (over NATS) with the speech-to-text service:\n"
         "polls the service every 5 s, hands finished transcriptions to the core\n"
         "and uploads the next recording. Logs on standard error.\n"
         "\n"
         "The configuration is the first of these that opens:\n"
         "  1. config-file, when given\n"
         "  2. config.local.yml in the working directory\n"
         "  3. config.yml in the working directory\n"
         "\n"
         "  --check    read the configuration, print the effective settings, try the\n"
         "             broker, the STT service and the metrics address once each;\n"
         "             exit 0 when all is well, 1 when not\n"
         "  --help     print this text\n"
         "  --version  print the version\n"
         "\n"
         "Installed as transcription-agent; its keys, log records and metrics are\n"
         "described in the manual page: man transcription-agent\n";
}

std::string versionText() { return fmt::format("transcription-agent {}\n", kPackageVersion); }

}  // namespace agent
