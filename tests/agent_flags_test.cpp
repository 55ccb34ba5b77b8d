// The binary's command line and log level, as an operator meets them:
// --help, --version, usage errors, --check against live and broken peers,
// and what each log.level lets through.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "internal/metrics/metrics_server.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/agent_rig.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

using namespace std::chrono_literals;
using agent::kTaskSubject;
using support::AgentProcess;

/// Standard error as text: AgentProcess reads it as log lines.
std::string stderrText(AgentProcess& agent) {
  std::string text;
  for (const auto& record : agent.log()) text += record.line + "\n";
  return text;
}

TEST(AgentFlags, EachFlagAnswersOnItsStreamWithItsStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string stdoutStart;  ///< standard output starts with this
    std::string stderrStart;  ///< standard error starts with this
  };
  const std::vector<Case> cases = {
      {"help",
       {"--help"},
       0,
       "Usage: transcription-agent [--check | --check-config | --tasks] [--strict-exit] [config-file]\n",
       ""},
      {"version", {"--version"}, 0, "transcription-agent 0.", ""},
      {"unknown flag", {"--verbose"}, 2, "", "agent: unknown flag --verbose\n\nUsage: transcription-agent [--check"},
      {"unknown flag before the path", {"--check-config", "-v", "a.yml"}, 2, "", "agent: unknown flag -v\n\nUsage:"},
      {"help with more", {"--help", "--check"}, 2, "", "agent: --help takes no other argument\n\nUsage:"},
      {"both checks", {"--check", "--check-config"}, 2, "", "agent: --check and --check-config exclude each other\n"},
  };
  support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent(c.args, dir.path());
    ASSERT_EQ(agent.waitExit(10s), c.status);
    const std::string out = agent.stdoutText();
    const std::string err = stderrText(agent);
    EXPECT_TRUE(out.starts_with(c.stdoutStart)) << out;
    EXPECT_EQ(out.empty(), c.stdoutStart.empty()) << out;
    EXPECT_TRUE(err.starts_with(c.stderrStart)) << err;
    EXPECT_EQ(err.empty(), c.stderrStart.empty()) << err;
  }
}

/// The lines of `text` that start with "check ".
std::vector<std::string> checkLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    if (line.starts_with("check ")) lines.push_back(line);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST(AgentFlags, CheckTriesEachPeerOnceAndSaysWhatFailed) {
  enum class Fault { None, DeadBroker, RefusingService, UndecodableReply, AddressInUse };
  struct Case {
    const char* name;
    Fault fault;
    int status;
    std::vector<std::string> verdicts;  ///< the check lines, "{broker}" and "{stt}" replaced
  };
  const std::vector<Case> cases = {
      {"all well",
       Fault::None,
       0,
       {"check configuration: ok", "check broker {broker}: ok", "check stt service {stt}/poll_all: ok, 1 jobs",
        "check metrics listen 127.0.0.1:0: ok"}},
      {"dead broker",
       Fault::DeadBroker,
       1,
       {"check configuration: ok", "check broker {broker}: FAILED: No server available for connection",
        "check stt service {stt}/poll_all: ok, 1 jobs", "check metrics listen 127.0.0.1:0: ok"}},
      {"refusing service",
       Fault::RefusingService,
       1,
       {"check configuration: ok", "check broker {broker}: ok",
        "check stt service {stt}/poll_all: FAILED: answered with status 401", "check metrics listen 127.0.0.1:0: ok"}},
      {"undecodable reply",
       Fault::UndecodableReply,
       1,
       {"check configuration: ok", "check broker {broker}: ok",
        "check stt service {stt}/poll_all: FAILED: reply is not a job list: json: cannot unmarshal object into "
        "[]TaskState",
        "check metrics listen 127.0.0.1:0: ok"}},
      {"metrics address in use", Fault::AddressInUse, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::AgentRig rig;
    rig.stt.setReply("/poll_all", 200, R"([{"id":"j-1","status":2}])");
    std::optional<sys::UniqueFd> taken;
    std::string listen = "127.0.0.1:0";
    switch (c.fault) {
      case Fault::None:
        break;
      case Fault::DeadBroker:
        rig.broker.stop();
        break;
      case Fault::RefusingService:
        rig.stt.setReply("/poll_all", 401, "unknown user");
        break;
      case Fault::UndecodableReply:
        rig.stt.setReply("/poll_all", 200, "{}");
        break;
      case Fault::AddressInUse: {
        auto fd = metrics::bindListener("127.0.0.1:0");
        ASSERT_TRUE(fd.has_value());
        listen = fmt::format("127.0.0.1:{}", metrics::boundPort(fd->get()));
        taken = std::move(*fd);
        break;
      }
    }
    rig.dir.write("check.yml", rig.config() + "metrics:\n  listen: " + listen + "\n");
    AgentProcess& agent = rig.start({}, {"--check", "check.yml"});
    ASSERT_EQ(agent.waitExit(30s), c.status);
    const std::string out = agent.stdoutText();
    // As the record "Connecting to NATS on ..." names it.
    const std::string brokerUrl = fmt::format("127.0.0.1:{}", rig.broker.port());
    if (c.fault == Fault::AddressInUse) {
      EXPECT_NE(out.find(fmt::format("check metrics listen {}: FAILED: listen on {}: ", listen, listen)),
                std::string::npos)
          << out;
    } else {
      std::vector<std::string> want;
      for (std::string line : c.verdicts) {
        if (auto at = line.find("{broker}"); at != std::string::npos) line.replace(at, 8, brokerUrl);
        if (auto at = line.find("{stt}"); at != std::string::npos) line.replace(at, 5, rig.stt.url());
        want.push_back(line);
      }
      EXPECT_EQ(checkLines(out), want) << out;
    }
    for (std::string_view setting :
         {"setting nats.host: 127.0.0.1\n", "setting stt_service.username: agent-01\n", "setting log.level: debug\n"}) {
      EXPECT_NE(out.find(setting), std::string::npos) << setting << out;
    }
    // One poll, nothing else: no task asked for, nothing uploaded or removed.
    EXPECT_EQ(rig.stt.requestsTo("/poll_all").size(), 1u);
    EXPECT_EQ(rig.stt.requests().size(), 1u);
    EXPECT_TRUE(rig.core.requests(kTaskSubject).empty());
  }
}

// With state.file set, --check opens the state file as a run would and says
// why a run could not, yet changes nothing: no lock file, no state file, no
// file put aside, and a lock held elsewhere stays held.
TEST(AgentFlags, CheckTriesTheStateFileAndChangesNothing) {
  enum class Setup { Unset, FreshFolder, Locked, UnderARegularFile, Unparseable };
  struct Case {
    const char* name;
    Setup setup;
    int status;
    std::string verdict;  ///< the state file's check line, "{file}" replaced; empty: none
  };
  const Case cases[] = {
      {"unset", Setup::Unset, 0, ""},
      {"a fresh folder", Setup::FreshFolder, 0, "check state file {file}: ok (readable, writable, not locked)"},
      {"locked by another", Setup::Locked, 1, "check state file {file}: FAILED: in use by another agent"},
      {"under a regular file", Setup::UnderARegularFile, 1,
       "check state file {file}: FAILED: open {file}.lock: not a directory"},
      {"unparseable", Setup::Unparseable, 0,
       "check state file {file}: ok (readable, writable, not locked); a run puts it aside as unreadable: "
       "state file: version 3 is not 1 or 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::AgentRig rig;
    rig.stt.setReply("/poll_all", 200, "[]");
    const std::filesystem::path folder = rig.dir.path() / "state";
    std::filesystem::create_directory(folder);
    std::string file = (folder / "a.json").string();
    sys::UniqueFd lock;
    switch (c.setup) {
      case Setup::Unset:
      case Setup::FreshFolder:
        break;
      case Setup::Locked:
        lock = sys::UniqueFd(::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(lock);
        ASSERT_EQ(flock(lock.get(), LOCK_EX | LOCK_NB), 0);
        break;
      case Setup::UnderARegularFile:
        file = (rig.dir.write("plain", "x") / "a.json").string();
        break;
      case Setup::Unparseable:
        rig.dir.write("state/a.json", R"({"version":3,"tasks":[]})");
        break;
    }
    const auto before = [&] {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> files = before();
    std::string cfg = rig.config();
    if (c.setup != Setup::Unset) cfg += "state:\n  file: " + file + "\n";
    rig.dir.write("check.yml", cfg);
    AgentProcess& agent = rig.start({}, {"--check", "check.yml"});
    ASSERT_EQ(agent.waitExit(30s), c.status) << agent.stdoutText();
    const std::string out = agent.stdoutText();
    std::vector<std::string> stateLines;
    for (const std::string& line : checkLines(out)) {
      if (line.starts_with("check state file")) stateLines.push_back(line);
    }
    if (c.verdict.empty()) {
      EXPECT_TRUE(stateLines.empty()) << out;
    } else {
      std::string want = c.verdict;
      for (auto at = want.find("{file}"); at != std::string::npos; at = want.find("{file}")) want.replace(at, 6, file);
      EXPECT_EQ(stateLines, std::vector<std::string>{want}) << out;
    }
    EXPECT_EQ(before(), files);
    if (c.setup == Setup::Locked) {
      // The test's lock was never taken away.
      sys::UniqueFd other(::open((file + ".lock").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(other);
      EXPECT_NE(flock(other.get(), LOCK_EX | LOCK_NB), 0);
    }
  }
}

// A password written into the service's URL reaches the service, and --check
// shows it as xxxxx wherever it names the URL.
TEST(AgentFlags, CheckShowsAPasswordInTheServiceUrlMasked) {
  support::AgentRig rig;
  rig.stt.setReply("/poll_all", 200, "[]");
  std::string host = rig.stt.url();
  host.insert(host.find("://") + 3, "bob:HttpPass9@");
  std::string shown = rig.stt.url();
  shown.insert(shown.find("://") + 3, "bob:xxxxx@");
  rig.dir.write("check.yml", rig.config(host));

  AgentProcess& agent = rig.start({}, {"--check", "check.yml"});

  ASSERT_EQ(agent.waitExit(30s), 0);
  const std::string out = agent.stdoutText();
  EXPECT_EQ(out.find("HttpPass9"), std::string::npos) << out;
  EXPECT_NE(out.find("setting stt_service.host: " + shown + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("check stt service " + shown + "/poll_all: ok, 0 jobs\n"), std::string::npos) << out;
  ASSERT_EQ(rig.stt.requestsTo("/poll_all").size(), 1u);
  EXPECT_EQ(rig.stt.requestsTo("/poll_all")[0].header("Authorization"), "Basic Ym9iOkh0dHBQYXNzOQ==");
}

TEST(AgentFlags, CheckWithoutAReadableConfigurationFails) {
  support::TempDir dir;
  AgentProcess agent({"--check", "missing.yml"}, dir.path());
  ASSERT_EQ(agent.waitExit(10s), 1);
  EXPECT_EQ(agent.stdoutText(), "check configuration: FAILED: open config.yml: No such file or directory\n");
}

TEST(AgentFlags, ArgumentsAfterThePathAreIgnored) {
  support::AgentRig rig;
  rig.stt.setReply("/poll_all", 200, "[]");
  rig.dir.write("custom.yml", rig.config());
  AgentProcess& agent = rig.start({}, {"custom.yml", "config.local.yml", "--verbose"});
  ASSERT_TRUE(agent.waitFor({.level = "INFO", .msg = "Connected to NATS"}, 30s));
  ASSERT_EQ(rig.stop(), 0);
  const auto log = rig.log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1].msg, "Using config file: custom.yml");
}

/// A listening socket nobody accepts on: whatever connects to it stays in
/// its queue, so a test can tell afterwards whether anything did.
class SilentListener {
 public:
  SilentListener() {
    auto fd = metrics::bindListener("127.0.0.1:0");
    if (!fd) throw std::runtime_error(fd.error().text);
    fd_ = std::move(*fd);
  }
  int port() const { return metrics::boundPort(fd_.get()); }
  /// Whether a connection is waiting to be accepted (the listener is non-blocking).
  bool wasContacted() const {
    sys::UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
    return static_cast<bool>(conn);
  }

 private:
  sys::UniqueFd fd_;
};

TEST(AgentFlags, CheckConfigReadsAsARunWouldAndContactsNothing) {
  struct Case {
    const char* name;
    std::string extra;  ///< appended to a configuration naming the silent peers
    std::vector<std::string> args;
    int status;
    std::string stdoutText;
  };
  const std::vector<Case> cases = {
      {"sound", "", {"--check-config", "agent.yml"}, 0, "check configuration: ok\n"},
      {"unknown keys warn without failing",
       "  prot: 4222\nlogg:\n  level: info\n",
       {"--check-config", "agent.yml", "ignored.yml"},
       0,
       "warning: unknown key \"stt_service.prot\" (line 6)\nwarning: unknown key \"logg\" (line 7)\n"
       "check configuration: ok\n"},
      {"a secret file read as a run reads it",
       "  token_file: token\n",
       {"--check-config", "agent.yml"},
       1,
       "check configuration: FAILED: stt_service.token_file token holds a control character\n"},
      {"an error and an unknown key",
       "  max_jobs: 0\n  prot: 1\n",
       {"--check-config", "agent.yml"},
       1,
       "warning: unknown key \"stt_service.prot\" (line 7)\n"
       "check configuration: FAILED: line 6: cannot read \"0\" as stt_service.max_jobs (an integer from 1 to 64)\n"},
      {"no file at all",
       "",
       {"--check-config", "missing.yml"},
       1,
       "check configuration: FAILED: open config.yml: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    SilentListener broker;
    SilentListener stt;
    dir.write("token", "tok\nX-Injected: yes\n");
    dir.write("agent.yml",
              fmt::format("nats:\n  host: 127.0.0.1\n  port: {}\nstt_service:\n  host: http://127.0.0.1:{}\n",
                          broker.port(), stt.port()) +
                  c.extra);
    AgentProcess agent(c.args, dir.path());
    ASSERT_EQ(agent.waitExit(10s), c.status);
    EXPECT_EQ(agent.stdoutText(), c.stdoutText);
    EXPECT_EQ(agent.stdoutText().find("Injected"), std::string::npos);
    EXPECT_FALSE(broker.wasContacted());
    EXPECT_FALSE(stt.wasContacted());
  }
}

// What a run meets before it contacts anyone, --check-config finds under the
// user it runs as: a state file that another agent holds, a state folder that
// user cannot write, a metrics address that does not parse. It takes no lock
// (a lock held elsewhere stays held), makes no file, and binds nothing (an
// address in use passes: whether it is free is for the run to find).
TEST(AgentFlags, CheckConfigTriesTheStateFileAndTheMetricsAddressAsTheServiceUser) {
  enum class Setup { None, FreshFolder, Locked, FolderOfAnotherUser, AddressInUse };
  struct Case {
    const char* name;
    Setup setup;
    std::string listen;  ///< metrics.listen; empty: not set ("{taken}": an address in use)
    int status;
    std::vector<std::string> lines;  ///< "{file}" replaced
  };
  const Case cases[] = {
      {"a fresh folder of the user's own",
       Setup::FreshFolder,
       "",
       0,
       {"check configuration: ok", "check state file {file}: ok (readable, writable, not locked)"}},
      {"a state file another agent holds",
       Setup::Locked,
       "",
       1,
       {"check configuration: ok", "check state file {file}: FAILED: in use by another agent"}},
      {"a folder the user cannot write",
       Setup::FolderOfAnotherUser,
       "",
       1,
       {"check configuration: ok",
        "check state file {file}: FAILED: folder {folder} is not writable: permission "
        "denied"}},
      {"an address in use is not bound",
       Setup::AddressInUse,
       "{taken}",
       0,
       {"check configuration: ok", "check metrics listen {taken}: ok (well formed, not bound)"}},
      {"an address without a port",
       Setup::None,
       "9464",
       1,
       {"check configuration: ok",
        "check metrics listen 9464: FAILED: listen on 9464: expected host:port, or "
        "[host]:port for an IPv6 address"}},
      {"a port out of range",
       Setup::None,
       "127.0.0.1:70000",
       1,
       {"check configuration: ok",
        "check metrics listen 127.0.0.1:70000: FAILED: listen on 127.0.0.1:70000: port 70000 is out of range (0 to "
        "65535)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    // The user reads the configuration and runs in the folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::filesystem::path folder = dir.path() / "state";
    std::filesystem::create_directory(folder);
    const std::string file = (folder / "a.json").string();
    sys::UniqueFd lock;
    std::optional<sys::UniqueFd> taken;
    std::string takenAddress;
    switch (c.setup) {
      case Setup::None:
        break;
      case Setup::FolderOfAnotherUser:
        // Root's, and not writable by its owner either, should the tests run
        // unprivileged already.
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
        break;
      case Setup::FreshFolder: {
        const support::UnprivilegedUser user = support::unprivilegedUser();
        ASSERT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);
        break;
      }
      case Setup::Locked: {
        const support::UnprivilegedUser user = support::unprivilegedUser();
        ASSERT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);
        lock = sys::UniqueFd(::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(lock);
        ASSERT_EQ(flock(lock.get(), LOCK_EX | LOCK_NB), 0);
        break;
      }
      case Setup::AddressInUse: {
        auto fd = metrics::bindListener("127.0.0.1:0");
        ASSERT_TRUE(fd.has_value());
        takenAddress = fmt::format("127.0.0.1:{}", metrics::boundPort(fd->get()));
        taken = std::move(*fd);
        break;
      }
    }
    std::string cfg = "nats:\n  host: 127.0.0.1\n  port: 1\nstt_service:\n  host: http://127.0.0.1:1\n";
    if (c.setup != Setup::None && c.setup != Setup::AddressInUse) cfg += "state:\n  file: " + file + "\n";
    if (!c.listen.empty()) cfg += "metrics:\n  listen: \"" + (taken ? takenAddress : c.listen) + "\"\n";
    dir.write("agent.yml", cfg);
    const auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> before = listing();

    AgentProcess agent({"--check-config", "agent.yml"}, dir.path(), {.unprivileged = true});

    ASSERT_EQ(agent.waitExit(10s), c.status) << agent.stdoutText();
    std::string want;
    for (std::string line : c.lines) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"{file}", file},
                                     {"{folder}", folder.string()},
                                     {"{taken}", takenAddress}}) {
        for (auto at = line.find(from); at != std::string::npos; at = line.find(from))
          line.replace(at, from.size(), to);
      }
      want += line + "\n";
    }
    EXPECT_EQ(agent.stdoutText(), want);
    EXPECT_EQ(listing(), before);
    if (lock) {
      sys::UniqueFd other(::open((file + ".lock").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(other);
      EXPECT_NE(flock(other.get(), LOCK_EX | LOCK_NB), 0);
    }
  }
}

// A configuration that ReadConfig takes but on which a run fails at its first
// poll (a request that cannot be formed ends it; a header that would break
// the request fails every poll) fails the check too, naming the key.
TEST(AgentFlags, CheckConfigFailsWhatARunRejectsAtItsFirstPoll) {
  struct Case {
    const char* name;
    std::string stt;  ///< the stt_service section's lines
    int status;
    std::string stdoutText;  ///< without its line feed: the start, the rest libcurl's words
  };
  const std::vector<Case> cases = {
      {"a line feed in the user name", "  host: http://127.0.0.1:1\n  username: \"agent\\nX-Injected: yes\"\n", 1,
       "check configuration: FAILED: stt_service.username: invalid header field value for \"X-User\"\n"},
      {"a carriage return in the user name", "  host: http://127.0.0.1:1\n  username: \"agent\\r\"\n", 1,
       "check configuration: FAILED: stt_service.username: invalid header field value for \"X-User\"\n"},
      {"a fragment in the URL", "  host: http://127.0.0.1:1/#x\n", 1,
       "check configuration: FAILED: stt_service.host: parse \"http://127.0.0.1:1/#x/poll_all\": fragment in request "
       "URL\n"},
      {"no scheme", "  host: 127.0.0.1:18080\n", 1,
       "check configuration: FAILED: stt_service.host: parse \"127.0.0.1:18080/poll_all\": missing protocol scheme\n"},
      {"a port libcurl cannot use", "  host: http://127.0.0.1:99999\n", 1,
       "check configuration: FAILED: stt_service.host: Post \"http://127.0.0.1:99999/poll_all\": "},
      {"a password in the URL stays masked", "  host: http://u:hunter2@127.0.0.1:1#x\n", 1,
       "check configuration: FAILED: stt_service.host: parse \"http://u:xxxxx@127.0.0.1:1#x/poll_all\": fragment in "
       "request URL\n"},
      {"sound", "  host: http://127.0.0.1:1/base\n  username: \"agent 01\\t\"\n", 0, "check configuration: ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    dir.write("agent.yml", "nats:\n  host: 127.0.0.1\n  port: 1\nstt_service:\n" + c.stt);
    AgentProcess agent({"--check-config", "agent.yml"}, dir.path());
    const auto status = agent.waitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    const std::string out = agent.stdoutText();
    if (c.stdoutText.ends_with('\n')) {
      EXPECT_EQ(out, c.stdoutText);
    } else {
      EXPECT_TRUE(out.starts_with(c.stdoutText) && out.ends_with('\n') && out.find('\n') == out.size() - 1) << out;
    }
    EXPECT_EQ(out.find("hunter2"), std::string::npos);
  }
}

TEST(AgentFlags, CheckWarnsOfUnknownKeysAndListsEveryKeyWithSecretsMasked) {
  support::AgentRig rig;
  rig.stt.setReply("/poll_all", 200, "[]");
  rig.broker.stop();
  rig.dir.write("pw", "hunter2\r\n");
  rig.dir.write("check.yml", fmt::format("nats:\n  host: 127.0.0.1\n  port: {}\n  user: u\n  password_file: pw\n"
                                         "stt_service:\n  host: {}\n  max_jobs: 4\n  hots: x\n"
                                         "state:\n  file: /var/lib/a.json\n",
                                         rig.broker.port(), rig.stt.url()));
  AgentProcess& agent = rig.start({}, {"--check", "check.yml"});
  ASSERT_EQ(agent.waitExit(30s), 1);  // the broker is down
  const std::string out = agent.stdoutText();
  EXPECT_TRUE(out.starts_with("warning: unknown key \"stt_service.hots\"")) << out;
  EXPECT_NE(out.find("\ncheck configuration: ok\n"), std::string::npos) << out;
  for (std::string_view setting :
       {"setting stt_service.max_jobs: 4\n", "setting stt_service.stuck_after: 0\n",
        "setting state.file: /var/lib/a.json\n", "setting nats.password: xxxxx\n", "setting nats.password_file: pw\n",
        "setting nats.token: (not set)\n", "setting nats.tls.ca_file: (not set)\n"}) {
    EXPECT_NE(out.find(setting), std::string::npos) << setting << out;
  }
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_EQ(rig.stt.requestsTo("/poll_all").size(), 1u);
}

/// The (level, msg) of each record, from "Configuration loaded"'s place on.
std::vector<std::string> recordsAfterConfig(const std::vector<support::LogRecord>& log) {
  std::vector<std::string> out;
  bool configured = false;
  for (const auto& r : log) {
    if (r.msg.starts_with("Using config file")) {
      configured = true;
      continue;
    }
    if (configured) out.push_back(r.level + " " + r.msg);
  }
  return out;
}

TEST(AgentFlags, LogLevelDropsWhatIsBelowItFromConfigurationLoadedOn) {
  // Five agents at once, each among its own peers, through the same two
  // cycles: a refused poll (ERROR), then an empty one whose task request the
  // core refuses with -7 (WARN), then a stop.
  struct Run {
    const char* name;
    std::string logSection;
    std::unique_ptr<support::AgentRig> rig;
  };
  std::vector<Run> runs;
  runs.push_back({"default", ""});
  runs.push_back({"debug", "log:\n  level: debug\n"});
  runs.push_back({"info", "log:\n  level: info\n"});
  runs.push_back({"warn", "log:\n  level: warn\n"});
  runs.push_back({"error", "log:\n  level: error\n"});
  for (Run& run : runs) {
    run.rig = std::make_unique<support::AgentRig>();
    support::AgentRig& rig = *run.rig;
    rig.stt.queueReply("/poll_all", {.status = 401, .body = "who?"});
    rig.stt.setReply("/poll_all", 200, "[]");
    rig.core.setReply(kTaskSubject, "[-7,null]");
    rig.dir.write("level.yml", rig.config() + run.logSection);
    rig.start({}, {"level.yml"});
  }
  for (Run& run : runs) {
    SCOPED_TRACE(run.name);
    ASSERT_TRUE(run.rig->core.waitForRequests(kTaskSubject, 1, 30s));
    // The WARN follows the reply at once; let it be written.
    ASSERT_TRUE(run.rig->stt.waitForRequests("/poll_all", 2, 30s));
  }
  std::vector<std::vector<std::string>> logs;
  for (Run& run : runs) {
    SCOPED_TRACE(run.name);
    // At error, the WARN is not written: the second poll's task request shows the cycle ran.
    if (std::string(run.name) != "error") {
      ASSERT_TRUE(run.rig->agent().waitFor({.level = "WARN", .msg = "-7: "}, 30s));
    }
    ASSERT_EQ(run.rig->stop(), 0);
    const auto log = run.rig->log();
    ASSERT_GE(log.size(), 2u);
    // Before the level is known, every record is written.
    EXPECT_EQ(log[0].msg, "Reading configuration");
    EXPECT_EQ(log[1].msg, "Using config file: level.yml");
    logs.push_back(recordsAfterConfig(log));
  }
  const std::string port = "{port}";
  auto expected = [&](std::size_t i, std::vector<std::string> lines) {
    const std::string broker = std::to_string(runs[i].rig->broker.port());
    for (std::string& line : lines) {
      if (auto at = line.find(port); at != std::string::npos) line.replace(at, port.size(), broker);
    }
    return lines;
  };
  const std::vector<std::string> full = {
      "INFO Configuration loaded",
      "INFO Connecting to NATS on 127.0.0.1:{port}",
      "INFO Connected to NATS",
      "DEBUG Checking results",
      "ERROR Invalid response from poll",
      "DEBUG Checking results",
      "DEBUG []",
      "DEBUG Nothing to do, requesting tasks from vek-core",
      "DEBUG Sending [[],{}]",
      "WARN -7: ",
  };
  // The default and debug write everything; the runs may differ in how many
  // further cycles came before the stop, so the start is compared.
  for (std::size_t i : {0u, 1u}) {
    SCOPED_TRACE(runs[i].name);
    ASSERT_GE(logs[i].size(), full.size());
    EXPECT_EQ(std::vector<std::string>(logs[i].begin(), logs[i].begin() + full.size()), expected(i, full));
    EXPECT_EQ(logs[i].back(), "INFO Closing NATS connection");
  }
  const std::vector<std::string> info = {"INFO Configuration loaded", "INFO Connecting to NATS on 127.0.0.1:{port}",
                                         "INFO Connected to NATS", "ERROR Invalid response from poll", "WARN -7: "};
  ASSERT_GE(logs[2].size(), info.size());
  EXPECT_EQ(std::vector<std::string>(logs[2].begin(), logs[2].begin() + info.size()), expected(2, info));
  for (const std::string& line : logs[2]) EXPECT_FALSE(line.starts_with("DEBUG")) << line;
  EXPECT_EQ(logs[2].back(), "INFO Closing NATS connection");
  ASSERT_GE(logs[3].size(), 2u);
  EXPECT_EQ(logs[3][0], "ERROR Invalid response from poll");
  EXPECT_EQ(logs[3][1], "WARN -7: ");
  for (const std::string& line : logs[3]) EXPECT_TRUE(line.starts_with("WARN") || line.starts_with("ERROR")) << line;
  EXPECT_EQ(logs[4], (std::vector<std::string>{"ERROR Invalid response from poll"}));
}

}  // namespace

namespace {

// --tasks reads the custody a running agent keeps, beside it: the agent holds
// the state file's lock and goes on; the listing shows each task and sums up.
TEST(AgentFlags, TasksListsTheCustodyOfARunningAgent) {
  support::AgentRig rig;
  rig.stt.setReply("/poll_all", 200, "[]");
  rig.core.setReply(kTaskSubject, "[-8,null]");
  const std::string file = (rig.dir.path() / "state.json").string();
  rig.dir.write("state.json", R"({"version":2,"inbox":"_INBOX.00","tasks":[)"
                              R"({"id":7,"filename":"/r/7 a.mp3","attempts":2,"since":"2026-12-17T10:00:00Z"},)"
                              R"({"id":8,"filename":"/r/8","job":"job-8","failed_jobs":1}]})");
  rig.dir.write("held.yml", rig.config() + "state:\n  file: " + file + "\n");
  // The held task's file is missing: it stays held, uploads failing.
  support::AgentProcess& running = rig.start({}, {"held.yml"});
  ASSERT_TRUE(running.waitFor({.msg = "Resuming task at the STT service"}, 30s));

  support::AgentProcess listing({"--tasks", "held.yml"}, rig.dir.path().string());
  ASSERT_EQ(listing.waitExit(30s), 0);

  const std::string out = listing.stdoutText();
  EXPECT_NE(out.find("id=7 state=held job=- attempts="), std::string::npos) << out;
  EXPECT_NE(out.find(" since=2026-12-17T10:00:00Z file=/r/7 a.mp3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("id=8 state=at_service job=job-8 attempts=0 failed_jobs=1 since="), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("2 tasks in custody: 1 held, 1 at the STT service\n")) << out;
  // The running agent kept its lock and goes on: another cycle comes.
  EXPECT_FALSE(running.waitExit(0ms)) << "the agent ended";
  const std::size_t cycles = support::countRecords(running.log(), {.msg = "Checking results"});
  EXPECT_TRUE(running.waitFor({.msg = "Checking results"}, 30s, cycles + 1));
}

TEST(AgentFlags, TasksSaysWhatItCannotList) {
  struct Case {
    const char* name;
    std::string state;  ///< the state section; empty: none
    std::string content;
    int status;
    std::string out;    ///< the whole standard output
    std::string error;  ///< the ERROR record's start; empty: none
  } cases[] = {
      {"no state file configured", "", "", 0, "Custody is in memory only (no state.file): no task is recorded\n", ""},
      {"no file yet", "state.json", "", 0, "0 tasks in custody: 0 held, 0 at the STT service\n", ""},
      {"a version 1 file", "state.json", R"({"version":1,"tasks":[{"id":7,"filename":"/r/7","attempts":3}]})", 0,
       "id=7 state=held job=- attempts=3 failed_jobs=0 since=- file=/r/7\n"
       "1 tasks in custody: 1 held, 0 at the STT service\n",
       ""},
      {"unparseable", "state.json", "garbage", 1, "", "state.file {file}: invalid JSON at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const std::string file = (dir.path() / "state.json").string();
    std::string cfg = "nats:\n  host: 127.0.0.1\n  port: 1\nstt_service:\n  host: http://127.0.0.1:1\n";
    if (!c.state.empty()) cfg += "state:\n  file: " + file + "\n";
    dir.write("c.yml", cfg);
    if (!c.content.empty()) dir.write("state.json", c.content);

    support::AgentProcess listing({"--tasks", "c.yml"}, dir.path().string());

    ASSERT_EQ(listing.waitExit(30s), c.status);
    EXPECT_EQ(listing.stdoutText(), c.out);
    const auto log = listing.log();
    if (c.error.empty()) {
      EXPECT_EQ(support::countRecords(log, {.level = "ERROR"}), 0u);
    } else {
      std::string want = c.error;
      want.replace(want.find("{file}"), 6, file);
      ASSERT_EQ(support::countRecords(log, {.level = "ERROR"}), 1u);
      EXPECT_TRUE(log[support::findRecord(log, {.level = "ERROR"})].msg.starts_with(want));
    }
    EXPECT_FALSE(std::filesystem::exists(file + ".lock")) << "nothing is created";
  }
}

}  // namespace
