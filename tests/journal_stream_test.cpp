// Standard error as the journal's stream: the binary writes each record with
// its syslog priority in front when JOURNAL_STREAM names its standard error,
// and plain lines otherwise. The journal's stream is a Unix stream socket, so
// the binary's standard error here is one too.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/notify.h"
#include "internal/sys/unique_fd.h"
#include "tests/support/agent_log.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

/// "DEVICE:INODE" of `fd`, as the service manager writes JOURNAL_STREAM.
std::string deviceAndInode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error("fstat failed");
  return fmt::format("{}:{}", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

/// Runs the binary with `args` and its descriptor `fd` (standard output or
/// error) on a Unix stream socket, the other of the two on /dev/null;
/// `journalStream` is its JOURNAL_STREAM (unset when nothing), and may name
/// the socket itself when given as "stderr". Returns what it wrote there, read
/// to the end.
std::string outputOf(const std::vector<std::string>& args, const std::optional<std::string>& journalStream,
                     int fd = STDERR_FILENO) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair failed");
  sys::UniqueFd ours(pair[0]);
  sys::UniqueFd theirs(pair[1]);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("JOURNAL_STREAM=")) env.emplace_back(*e);
  }
  if (journalStream) {
    env.push_back("JOURNAL_STREAM=" + (*journalStream == "stderr" ? deviceAndInode(theirs.get()) : *journalStream));
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{AGENT_BINARY_PATH};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), fd);
  posix_spawn_file_actions_addopen(&actions, fd == STDERR_FILENO ? STDOUT_FILENO : STDERR_FILENO, "/dev/null", O_WRONLY,
                                   0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, AGENT_BINARY_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn failed");
  (void)theirs.close();

  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(ours.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST(JournalStream, TheBinaryPrefixesItsRecordsOnlyWhenStandardErrorIsTheJournal) {
  support::TempDir dir;
  // A configuration that cannot be read: one INFO record, then one ERROR, then exit.
  const std::string missing = (dir.path() / "missing.yml").string();
  const sys::UniqueFd dirFd(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
  const std::string elsewhere = deviceAndInode(dirFd.get());
  struct Case {
    const char* name;
    std::optional<std::string> journalStream;
    bool prefixed;
  };
  const Case cases[] = {
      {"names standard error", "stderr", true},
      {"names another file (inherited by a redirected process)", elsewhere, false},
      {"unset", std::nullopt, false},
      {"not DEVICE:INODE", "journal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = linesOf(outputOf({missing}, c.journalStream));
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    const std::string_view expectedPrefixes[] = {"<6>", "<3>"};
    const std::string_view levels[] = {"INFO", "ERROR"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      if (c.prefixed) {
        ASSERT_TRUE(line.starts_with(expectedPrefixes[i])) << line;
        line.remove_prefix(3);
      }
      // Past the prefix, the very same record as anywhere else.
      ASSERT_TRUE(support::isWellFormedLogLine(line)) << line;
      EXPECT_EQ(support::parseRecord(line).level, levels[i]);
    }
  }
}

// The checks' verdicts go to standard output; when that is the journal's
// stream, each line carries its priority as the log's records do: a failure
// at error, a warning at warning, the rest at info.
TEST(JournalStream, CheckVerdictsCarryTheirPriorityOnlyWhenStandardOutputIsTheJournal) {
  support::TempDir dir;
  const std::string sound = dir.write("sound.yml",
                                      "nats:\n  host: 127.0.0.1\n  port: 1\nstt_service:\n"
                                      "  host: http://127.0.0.1:1\n  prot: 1\n")
                                .string();
  const std::string broken = dir.write("broken.yml",
                                       "nats:\n  host: 127.0.0.1\n  port: 1\nstt_service:\n"
                                       "  host: http://127.0.0.1:1\n  prot: 1\nmetrics:\n  listen: \"9464\"\n")
                                 .string();
  const sys::UniqueFd dirFd(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
  const std::string elsewhere = deviceAndInode(dirFd.get());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> journalStream;
    std::vector<std::string> prefixes;  ///< of the lines in order; empty: no prefix anywhere
  };
  const Case cases[] = {
      {"check-config, sound", {"--check-config", sound}, "stderr", {"<4>", "<6>"}},
      {"check-config, failed", {"--check-config", broken}, "stderr", {"<4>", "<6>", "<3>"}},
      {"check-config, another file", {"--check-config", broken}, elsewhere, {}},
      {"check-config, unset", {"--check-config", broken}, std::nullopt, {}},
      // Every setting, then the broker and the service, unreachable on port 1.
      {"check", {"--check", sound}, "stderr", {"<4>", "<6>", "...<6>", "<3>", "<3>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = linesOf(outputOf(c.args, c.journalStream, STDOUT_FILENO));
    ASSERT_GE(lines.size(), 2u);
    std::vector<std::string> prefixes;
    for (const std::string& line : lines) {
      const std::string_view prefix = std::string_view(line).substr(0, 3);
      const bool prefixed = prefix == "<3>" || prefix == "<4>" || prefix == "<6>";
      if (c.prefixes.empty()) {
        EXPECT_FALSE(prefixed) << line;
        continue;
      }
      ASSERT_TRUE(prefixed) << line;
      // What the priority says of the line.
      const std::string_view text = std::string_view(line).substr(3);
      const std::string_view want = text.find(": FAILED: ") != std::string_view::npos ? "<3>"
                                    : text.starts_with("warning: ")                   ? "<4>"
                                                                                      : "<6>";
      EXPECT_EQ(prefix, want) << line;
      // Runs of settings collapse into one "...<6>".
      std::string shown(prefix);
      if (text.starts_with("setting ")) shown = "...<6>";
      if (prefixes.empty() || shown != "...<6>" || prefixes.back() != shown) prefixes.push_back(shown);
    }
    if (!c.prefixes.empty()) {
      EXPECT_EQ(prefixes, c.prefixes) << ::testing::PrintToString(lines);
    }
  }
}

TEST(JournalStream, NamesAFileOnlyByItsExactDeviceAndInode) {
  struct Case {
    const char* name;
    std::string_view value;
    bool names;
  };
  // The file in question: device 64769, inode 131.
  const Case cases[] = {
      {"exact", "64769:131", true},
      {"other inode", "64769:132", false},
      {"other device", "64770:131", false},
      {"swapped", "131:64769", false},
      {"empty", "", false},
      {"no colon", "64769131", false},
      {"empty inode", "64769:", false},
      {"empty device", ":131", false},
      {"sign", "+64769:131", false},
      {"trailing space", "64769:131 ", false},
      {"two colons", "64769:131:0", false},
      {"hex", "0xfd01:131", false},
      {"beyond 64 bits", "64769:18446744073709551747", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sys::journalStreamNames(c.value, 64769, 131), c.names);
  }
}

}  // namespace
