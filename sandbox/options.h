#pragma once

#include <cstdio>
#include <expected>
#include <map>
#include <set>
#include <string>

#include "internal/sys/error.h"
#include "sandbox/say.h"

namespace sandbox {

/// Reads `--name VALUE` and `--name=VALUE` options; every option takes a value,
/// except --help, which is returned with an empty value. Returns an error for
/// a name not in `known`, a missing value or a positional argument.
inline sys::Result<std::map<std::string, std::string>> parseOptions(int argc, char** argv,
                                                                    const std::set<std::string>& known) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options["help"] = "";
      continue;
    }
    if (!arg.starts_with("--")) return sys::fail("unexpected argument " + arg);
    std::string name = arg.substr(2);
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return sys::fail("--" + name + " needs a value");
    }
    if (!known.contains(name)) return sys::fail("unknown option --" + name);
    options[name] = value;
  }
  return options;
}

/// A program's command line read with parseOptions, or the status to end
/// with at once: 2 after a usage error (the error and `usage` on standard
/// error), 0 after --help (`usage` on standard output).
inline std::expected<std::map<std::string, std::string>, int> optionsOrExit(int argc, char** argv,
                                                                            const std::set<std::string>& known,
                                                                            const char* usage, const Voice& voice) {
  auto options = parseOptions(argc, argv, known);
  if (!options) {
    voice.complain("{}", options.error().text);
    std::fputs(usage, stderr);
    return std::unexpected(2);
  }
  if (options->contains("help")) {
    std::fputs(usage, stdout);
    return std::unexpected(0);
  }
  return std::move(*options);
}

}  // namespace sandbox
