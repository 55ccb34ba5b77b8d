// The exit status of a run that ends: 0 for every end without --strict-exit;
// with it, 1 for every end on a failure and still 0 for a stop by signal.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "internal/metrics/metrics_server.h"
#include "internal/sys/unique_fd.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_rig.h"

namespace {

using namespace std::chrono_literals;

enum class End {
  UnreadableConfiguration,
  PollNotFormed,
  StateFileLocked,
  StateFolderNotWritable,
  MetricsAddressTaken,
  LockLostWhileRunning,
  SignalQueueFailed,
  SigtermWhileRunning,
  SigtermWhileConnecting,
};

/// An exclusive lock on `path` (made when missing), held as another agent would.
sys::UniqueFd lockAsAnotherAgent(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return fd;
}

TEST(StrictExit, EachFailureEndsWithOneUnderTheFlagAndZeroWithoutAndAStopWithZero) {
  struct Case {
    const char* name;
    End end;
    bool failure;
    std::string record;  ///< the start of the ERROR record that shows this end
  };
  const Case cases[] = {
      {"unreadable configuration", End::UnreadableConfiguration, true, "line "},
      {"poll request not formed", End::PollNotFormed, true, "Could not create poll request: "},
      {"state file locked at start", End::StateFileLocked, true, "state.file state/a.json: in use by another agent"},
      {"state folder not writable at start", End::StateFolderNotWritable, true, "state.file state/a.json: "},
      {"metrics address taken", End::MetricsAddressTaken, true, "listen on 127.0.0.1:"},
      {"state file lock lost while running", End::LockLostWhileRunning, true,
       "state.file state/a.json: in use by another agent"},
      {"signal queue failed", End::SignalQueueFailed, true, "signalfd: "},
      {"SIGTERM while running", End::SigtermWhileRunning, false, ""},
      {"SIGTERM while connecting", End::SigtermWhileConnecting, false, "interrupt"},
  };
  for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime needs descriptors of its own.
    if (c.end == End::SignalQueueFailed) continue;
#endif
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, strict ? ", --strict-exit" : ""));
      support::AgentRig rig;
      rig.stt.setReply("/poll_all", 200, "[]");
      rig.core.setReply(agent::kTaskSubject, "[-8,null]");
      std::filesystem::create_directory(rig.dir.path() / "state");
      std::string cfg = rig.config();
      const std::string withState = cfg + "state:\n  file: state/a.json\n";
      sys::UniqueFd held;
      switch (c.end) {
        case End::UnreadableConfiguration:
          cfg = "nats: [\n";
          break;
        case End::PollNotFormed:
          cfg = rig.config("\"http://[::1\"");
          break;
        case End::StateFileLocked:
          held = lockAsAnotherAgent((rig.dir.path() / "state/a.json.lock").string());
          ASSERT_TRUE(held);
          cfg = withState;
          break;
        case End::StateFolderNotWritable:
          // The folder is root's and not writable by its owner either; the
          // agent runs as another user.
          rig.child.unprivileged = true;
          ASSERT_EQ(::chmod(rig.dir.path().c_str(), 0755), 0);
          ASSERT_EQ(::chmod((rig.dir.path() / "state").c_str(), 0555), 0);
          cfg = withState;
          break;
        case End::MetricsAddressTaken: {
          auto taken = metrics::bindListener("127.0.0.1:0");
          ASSERT_TRUE(taken.has_value());
          cfg += fmt::format("metrics:\n  listen: 127.0.0.1:{}\n", metrics::boundPort(taken->get()));
          held = std::move(*taken);
          break;
        }
        case End::LockLostWhileRunning:
          cfg = withState;
          break;
        case End::SignalQueueFailed:
          // The listener takes the last descriptor the limit leaves.
          rig.child.maxDescriptors = 4;
          cfg += "metrics:\n  listen: 127.0.0.1:0\n";
          break;
        case End::SigtermWhileRunning:
          break;
        case End::SigtermWhileConnecting:
          rig.broker.stop();
          break;
      }
      rig.dir.write("agent.yml", cfg);
      std::vector<std::string> args{"agent.yml"};
      if (strict) args.insert(args.begin(), "--strict-exit");
      support::AgentProcess& agent = rig.start({}, args);

      switch (c.end) {
        case End::LockLostWhileRunning: {
          ASSERT_TRUE(agent.waitFor({.msg = "Connected to NATS"}, 30s));
          // Another agent puts a lock file of its own in the name's place.
          const std::string lock = (rig.dir.path() / "state/a.json.lock").string();
          held = lockAsAnotherAgent(lock + ".other");
          ASSERT_TRUE(held);
          ASSERT_EQ(std::rename((lock + ".other").c_str(), lock.c_str()), 0);
          break;
        }
        case End::SigtermWhileRunning:
          ASSERT_TRUE(agent.waitFor({.msg = "Connected to NATS"}, 30s));
          agent.signal(SIGTERM);
          break;
        case End::SigtermWhileConnecting:
          ASSERT_TRUE(agent.waitFor({.level = "ERROR"}, 30s));
          agent.signal(SIGTERM);
          break;
        default:
          break;
      }
      const auto status = agent.waitExit(30s);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, c.failure && strict ? 1 : 0);

      // The end was the one meant: its ERROR is the last one.
      const auto log = agent.log();
      std::string lastError;
      for (const auto& record : log) {
        if (record.level == "ERROR") lastError = record.msg;
      }
      EXPECT_TRUE(lastError.starts_with(c.record)) << lastError;
      if (c.record.empty()) {
        EXPECT_EQ(lastError, "");
      }
    }
  }
}

}  // namespace
