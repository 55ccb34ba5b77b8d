// Reading the command line: which arguments make which mode, and which are
// usage errors.
#include "cmd/agent/command_line.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using agent::Mode;

struct Case {
  const char* name;
  std::vector<std::string_view> args;
  Mode mode = Mode::Run;
  std::string path = {};
  std::string error = {};  ///< the expected error; empty when the line is good
  bool strictExit = false;
};

TEST(CommandLine, ReadsEachFormAndRefusesEverythingElse) {
  const std::vector<Case> cases = {
      {"nothing", {}, Mode::Run},
      {"a path", {"agent.yml"}, Mode::Run, "agent.yml"},
      {"an empty path is a path, as before", {""}, Mode::Run, ""},
      {"check alone", {"--check"}, Mode::Check},
      {"check with a path", {"--check", "/etc/a.yml"}, Mode::Check, "/etc/a.yml"},
      {"help", {"--help"}, Mode::Help},
      {"version", {"--version"}, Mode::Version},
      {"unknown flag", {"--verbose"}, Mode::Run, "", "unknown flag --verbose"},
      {"single dash flag", {"-h"}, Mode::Run, "", "unknown flag -h"},
      {"a lone dash", {"-"}, Mode::Run, "", "unknown flag -"},
      {"a flag after the path is ignored", {"a.yml", "--check"}, Mode::Run, "a.yml"},
      {"a second path is ignored", {"a.yml", "b.yml"}, Mode::Run, "a.yml"},
      {"an unknown flag after the path is ignored", {"--check", "a.yml", "--verbose", "-"}, Mode::Check, "a.yml"},
      {"check-config alone", {"--check-config"}, Mode::CheckConfig},
      {"tasks with a path", {"--tasks", "/etc/a.yml"}, Mode::Tasks, "/etc/a.yml"},
      {"tasks and a check", {"--tasks", "--check"}, Mode::Run, "", "--tasks and --check exclude each other"},
      {"tasks twice", {"--tasks", "--tasks"}, Mode::Run, "", "--tasks given twice"},
      {"check-config with a path", {"--check-config", "/etc/a.yml", "b.yml"}, Mode::CheckConfig, "/etc/a.yml"},
      {"an unknown flag before the path",
       {"--check-config", "--quiet", "a.yml"},
       Mode::Run,
       "",
       "unknown flag --quiet"},
      {"check twice", {"--check", "--check"}, Mode::Run, "", "--check given twice"},
      {"check-config twice", {"--check-config", "--check-config"}, Mode::Run, "", "--check-config given twice"},
      {"both checks",
       {"--check", "--check-config", "a.yml"},
       Mode::Run,
       "",
       "--check and --check-config exclude each other"},
      {"help after check-config", {"--check-config", "--help"}, Mode::Run, "", "--help takes no other argument"},
      {"help with a path", {"--help", "a.yml"}, Mode::Run, "", "--help takes no other argument"},
      {"version with check", {"--check", "--version"}, Mode::Run, "", "--version takes no other argument"},
      {"help and version", {"--version", "--help"}, Mode::Run, "", "--version takes no other argument"},
      {"a flag with a value", {"--check=a.yml"}, Mode::Run, "", "unknown flag --check=a.yml"},
      {"strict exit", {"--strict-exit", "a.yml"}, Mode::Run, "a.yml", "", true},
      {"strict exit after a check", {"--check-config", "--strict-exit"}, Mode::CheckConfig, "", "", true},
      {"strict exit before a check", {"--strict-exit", "--check", "a.yml"}, Mode::Check, "a.yml", "", true},
      {"strict exit after the path is ignored", {"a.yml", "--strict-exit"}, Mode::Run, "a.yml"},
      {"strict exit twice", {"--strict-exit", "--strict-exit"}, Mode::Run, "", "--strict-exit given twice"},
      {"help with strict exit", {"--strict-exit", "--help"}, Mode::Run, "", "--help takes no other argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = agent::parseCommandLine(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->mode, c.mode);
    EXPECT_EQ(got->configPath, c.path);
    EXPECT_EQ(got->strictExit, c.strictExit);
  }
}

TEST(CommandLine, UsageNamesTheFlagsTheSearchOrderAndTheManualPage) {
  const std::string usage = agent::usageText();
  for (std::string_view part :
       {"--check", "--check-config", "--strict-exit", "--help", "--version", "config.local.yml", "config.yml",
        "man transcription-agent", "/usr/share/doc/transcription-agent/README.md.gz"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

// The program as installed, not as built: build/agent is
// /usr/bin/transcription-agent in the package.
TEST(CommandLine, UsageNamesTheInstalledProgram) {
  const std::string usage = agent::usageText();
  EXPECT_TRUE(usage.starts_with(
      "Usage: transcription-agent [--check | --check-config | --tasks] [--strict-exit] [config-file]\n"
      "       transcription-agent --help | --version\n"))
      << usage;
  // The manual page describes no log record and no metric: the sentence that
  // sends the reader there must not promise them.
  const std::size_t manual = usage.find("man transcription-agent");
  ASSERT_NE(manual, std::string::npos);
  const std::size_t dot = usage.rfind('.', manual);
  const std::size_t from = dot == std::string::npos ? 0 : dot;
  const std::string pointer = usage.substr(from, manual - from);
  EXPECT_EQ(pointer.find("log record"), std::string::npos) << pointer;
  EXPECT_EQ(pointer.find("metric"), std::string::npos) << pointer;
}

TEST(CommandLine, VersionLineStartsWithTheProjectVersion) {
  const std::string version = agent::versionText();
  EXPECT_TRUE(version.starts_with("transcription-agent 0.")) << version;
  EXPECT_TRUE(version.ends_with("\n"));
  EXPECT_EQ(version.find('\n'), version.size() - 1);
}

// dpkg orders the package by this version, so it must be one of the forms
// cmake/agent_version.cmake writes (packaging/check-version-order checks how
// they sort): 0.1.0-1, a snapshot before it 0.1.0~git121.5c773a5-1, one past
// it 0.1.0+git3.5c773a5-1, either with .dirty after the hash.
TEST(CommandLine, VersionIsOneDpkgCanOrder) {
  const std::regex form(R"(transcription-agent [0-9]+\.[0-9]+\.[0-9]+([~+]git[0-9]+\.[0-9a-f]{7,}(\.dirty)?)?-1\n)");
  EXPECT_TRUE(std::regex_match(agent::versionText(), form)) << agent::versionText();
}

}  // namespace
