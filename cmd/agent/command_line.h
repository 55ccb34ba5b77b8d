#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/sys/error.h"

namespace agent {

/// What the agent was asked to do.
enum class Mode {
  Run,          ///< poll until stopped (no flag)
  Check,        ///< --check: try the configuration and the peers once
  CheckConfig,  ///< --check-config: read the configuration, contact nothing
  Tasks,        ///< --tasks: list the custody the state file records
  Help,         ///< --help
  Version,      ///< --version
};

struct CommandLine {
  Mode mode = Mode::Run;
  /// The configuration file's path as given; empty when none was.
  std::string configPath;
  /// --strict-exit: a run that ends on a failure exits with status 1 instead
  /// of 0. The checks and a stop by signal are not changed by it.
  bool strictExit = false;
};

/// Reads the arguments after the program's name: `[--check | --check-config |
/// --tasks] [--strict-exit] [config-file] [ignored...]` (the flags in any
/// order), or `--help` or `--version` alone. Before the path, an argument that starts
/// with `-` is a flag; the first one that does not is the path, and every
/// argument after it is ignored. Fails, with a text naming the argument, on an
/// unknown flag, a flag given twice, a flag beside --help/--version, or both
/// two of --check, --check-config and --tasks.
sys::Result<CommandLine> parseCommandLine(std::span<const std::string_view> args);

/// The usage text --help prints (and a usage error, on standard error).
std::string usageText();

/// The --version line: the version the Debian package carries (`0.1.0-1` from
/// the tag v0.1.0, `0.1.0~git<commits>.<hash>-1` from a snapshot before it).
std::string versionText();

}  // namespace agent
