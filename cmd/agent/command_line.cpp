/*
 * Turns the program's arguments into one CommandLine and supplies the texts that runAgent prints
 * around it. The parser makes a single pass from left to right and stops at the first problem, so
 * a caller gets either a complete result or one error text, which runAgent prints above the usage
 * and answers with exit status 2. Nothing here opens the configuration or keeps state between
 * calls.
 */
#include "cmd/agent/command_line.h"

#include <fmt/format.h>

#include "agent_version.h"

namespace agent {

sys::Result<CommandLine> parseCommandLine(std::span<const std::string_view> args) {
  CommandLine line;
  // The check flag already seen, kept as typed so that the error can name both; empty means none,
  // which no flag can be mistaken for since each starts with a dash.
  std::string_view checkFlag;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // An empty argument also lands here and leaves configPath empty, the same as giving no path. A
    // lone "-" does not: it is refused below as an unknown flag.
    if (!arg.starts_with('-')) {
      // Further arguments are ignored, as callers have long relied on.
      line.configPath = std::string(arg);
      break;
    }
    if (arg == "--help" || arg == "--version") {
      // Counts every argument, even those after a path: "--help a.yml" fails, while "a.yml --help"
      // never gets here and runs with a.yml.
      if (args.size() != 1) return sys::fail(fmt::format("{} takes no other argument", arg));
      line.mode = arg == "--help" ? Mode::Help : Mode::Version;
      continue;
    }
    if (arg == "--check" || arg == "--check-config" || arg == "--tasks") {
      // Tested before the exclusion below, which would otherwise report "--check and --check
      // exclude each other".
      if (checkFlag == arg) return sys::fail(fmt::format("{} given twice", arg));
      if (!checkFlag.empty()) return sys::fail(fmt::format("{} and {} exclude each other", checkFlag, arg));
      checkFlag = arg;
      line.mode = arg == "--check" ? Mode::Check : arg == "--tasks" ? Mode::Tasks : Mode::CheckConfig;
      continue;
    }
    if (arg == "--strict-exit") {
      if (line.strictExit) return sys::fail(fmt::format("{} given twice", arg));
      line.strictExit = true;
      continue;
    }
    return sys::fail(fmt::format("unknown flag {}", arg));
  }
  return line;
}

std::string usageText() {
  // Written by hand, not derived from the parser: a new flag has to be added in both places.
  return "Usage: transcription-agent [--check | --check-config | --tasks] [--strict-exit] [config-file]\n"
         "       transcription-agent --help | --version\n"
         "\n"
         "Links the core service (over NATS) with the speech-to-text service:\n"
         "polls the service every 5 s, hands finished transcriptions to the core\n"
         "and uploads the next recording. Logs on standard error.\n"
         "\n"
         "The configuration is the first of these that opens:\n"
         "  1. config-file, when given (arguments after it are ignored)\n"
         "  2. config.local.yml in the working directory\n"
         "  3. config.yml in the working directory\n"
         "\n"
         "  --check         read the configuration, print the effective settings, try\n"
         "                  the broker, the STT service and the metrics address once\n"
         "                  each; exit 0 when all is well, 1 when not\n"
         "  --check-config  read the configuration as a run would, secret and\n"
         "                  certificate files included, and contact nothing; exit 0\n"
         "                  when it is sound, 1 when not; also tries the state file\n"
         "                  (state.file) as a run would take it, without keeping it,\n"
         "                  and whether metrics.listen is a well-formed address\n"
         "  --tasks         list the tasks the state file (state.file) records in\n"
         "                  custody, held or at the STT service, without taking it\n"
         "                  or contacting anyone (safe while the agent runs)\n"
         "  --strict-exit   end a run that fails (an unreadable configuration, the\n"
         "                  state file or metrics address taken, a poll request\n"
         "                  that cannot be formed, ...) with status 1 instead of 0;\n"
         "                  a stop by SIGINT or SIGTERM is still 0\n"
         "  --help          print this text\n"
         "  --version       print the package version\n"
         "\n"
         "Both checks warn of keys that no setting reads.\n"
         "\n"
         "Configuration keys, files, exit statuses, signals: man transcription-agent\n"
         "Log records, metrics: /usr/share/doc/transcription-agent/README.md.gz\n";
}

// Ends in a line feed because runAgent writes the text as it is.
std::string versionText() { return fmt::format("transcription-agent {}\n", kPackageVersion); }

}  // namespace agent
