#include "tests/support/log_check.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/agent_process.h"

namespace support {

LogCheck::~LogCheck() {
  using namespace std::chrono_literals;
  // An agent still running here belongs to a test that has failed already;
  // once it has ended, its log is complete.
  if (!agent_.waitExit(0ms)) {
    agent_.signal(SIGKILL);
    agent_.waitExit(10s);
  }
  const auto log = agent_.log();
  for (const auto& record : log) EXPECT_TRUE(isWellFormedLogLine(record.line)) << ::testing::PrintToString(record);
  if (!::testing::Test::HasFailure()) return;
  std::fprintf(stderr, "--- the agent's log ---\n");
  for (const auto& record : log) std::fprintf(stderr, "%s\n", ::testing::PrintToString(record).c_str());
  const std::string out = agent_.stdoutText();
  if (!out.empty()) std::fprintf(stderr, "--- its standard output ---\n%s\n", out.c_str());
}

}  // namespace support
