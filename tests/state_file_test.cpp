// The state file: its document, its lock, writes that a crash cannot leave
// half done, and a folder and names that other users cannot turn against it.
#include "cmd/agent/state_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/agent/late_spool.h"
#include "tests/support/agent_process.h"
#include "tests/support/agent_rig.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using agent::HeldTask;
using agent::StateFile;

// Reads in binary so that comparisons with encodeStateFile are byte for byte. A file that cannot
// be opened gives an empty string, not an error, and a link is followed to its target, which is
// why the tests check is_symlink separately.
std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// 2026-12-16 15:33:20 UTC.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797435200));

/// A document of `tasks` under the inbox `inbox`.
agent::StateDocument doc(std::vector<HeldTask> tasks, std::string inbox = "_INBOX.a1") {
  return {.inbox = std::move(inbox), .tasks = std::move(tasks)};
}

// The expected strings fix the format to the byte, member order and final newline included.
// attempts and failed_jobs are written even at 0, while job, vanished and since appear only where
// the task has them: task 42 shows none of the three, task -1 shows them all.
TEST(StateDocument, WrittenCompactInQueueOrder) {
  // Without tasks or inbox both members are still written, as an empty string and an empty array.
  EXPECT_EQ(agent::encodeStateFile(doc({}, "")), "{\"version\":2,\"inbox\":\"\",\"tasks\":[]}\n");
  // The number after the inner braces is the count of failed attempts, so 42 is written with
  // attempts 2. The second task leaves that count out and gets attempts 0. Its quote, backslash
  // and newline must come out escaped.
  EXPECT_EQ(agent::encodeStateFile(doc({{{.Id = 42, .Filename = "/recordings/42.mp3"}, 2},
                                        {.task = {.Id = -1, .Filename = "a\"b\\c\n"},
                                         .job = "job-\"17\"",
                                         .failedJobs = 1,
                                         .vanished = 2,
                                         .since = kNow}})),
            R"({"version":2,"inbox":"_INBOX.a1","tasks":[)"
            R"({"id":42,"filename":"/recordings/42.mp3","attempts":2,"failed_jobs":0},)"
            R"({"id":-1,"filename":"a\"b\\c\n","attempts":0,"job":"job-\"17\"","failed_jobs":1,"vanished":2,)"
            R"("since":"2026-12-16T15:33:20Z"}]})"
            "\n");
}

// The round trip covers what text formats tend to lose: both ends of the 64-bit id range, a byte
// that is not valid UTF-8, control characters and a NUL inside a name. That name needs the s
// suffix, since a plain literal would end at "nul".
TEST(StateDocument, ReadsBackWhatItWrites) {
  const std::vector<std::vector<HeldTask>> cases = {
      {},
      {{{.Id = 42, .Filename = "/recordings/42.mp3"}, 2}},
      {{{.Id = INT64_MAX, .Filename = "/r/\xc3\xa4 \xff.mp3"}, 9},
       {{.Id = INT64_MIN, .Filename = "tab\there <&> \x01"}, 0},
       {{.Id = 0, .Filename = "nul\0inside"s}, 1}},
      {{.task = {.Id = 5, .Filename = "/r/5"}, .job = "j-5", .failedJobs = 2, .vanished = 1, .since = kNow},
       {.task = {.Id = 6, .Filename = "/r/6"}, .failedAttempts = 3, .failedJobs = 1, .since = kNow}},
  };
  for (const auto& tasks : cases) {
    // The encoded document labels a failure, as the cases have no names of their own.
    SCOPED_TRACE(agent::encodeStateFile(doc(tasks)));
    auto decoded = agent::decodeStateFile(agent::encodeStateFile(doc(tasks)));
    ASSERT_TRUE(decoded) << decoded.error().text;
    // Compares whole tasks in order, so the counters, the job and the time must survive as well.
    // kNow lies on a full second, and since is written without fractions, so nothing is lost
    // there.
    EXPECT_EQ(decoded->tasks, tasks);
    EXPECT_EQ(decoded->inbox, "_INBOX.a1");
  }
}

// A file an older agent wrote is read as it was meant: every task held, no
// inbox yet.
TEST(StateDocument, AVersionOneFileIsRead) {
  // Version 1 has neither an inbox nor any of the job members. The inbox is then read as empty,
  // and the tasks must equal ones built from id, filename and attempts alone.
  auto decoded = agent::decodeStateFile(
      R"({"version":1,"tasks":[{"id":7,"filename":"/r/7","attempts":3},{"id":8,"filename":"/r/8","attempts":0}]})");
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->inbox, "");
  EXPECT_EQ(decoded->tasks,
            (std::vector<HeldTask>{{{.Id = 7, .Filename = "/r/7"}, 3}, {{.Id = 8, .Filename = "/r/8"}, 0}}));
}

// A service whose upload replies are all alike gives every task one job id:
// each task is kept all the same, matched to its job by its id.
TEST(StateDocument, TasksThatShareAJobIdAreAllRead) {
  // Tasks 7 and 8 carry the same job "j" and task 9 has none. The tasks here also leave out
  // attempts and failed_jobs, so this shows that those members are optional and read as the
  // defaults of a HeldTask.
  auto decoded = agent::decodeStateFile(R"({"version":2,"inbox":"i","tasks":[{"id":7,"filename":"/r/7","job":"j"},)"
                                        R"({"id":8,"filename":"/r/8","job":"j"},{"id":9,"filename":"/r/9"}]})");
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->tasks, (std::vector<HeldTask>{{.task = {.Id = 7, .Filename = "/r/7"}, .job = "j"},
                                                   {.task = {.Id = 8, .Filename = "/r/8"}, .job = "j"},
                                                   {.task = {.Id = 9, .Filename = "/r/9"}}}));
}

// Unknown members are skipped at both levels, but a known member of the wrong type or range
// refuses the whole document; no task is dropped on its own. The id 9223372036854775808 is
// INT64_MAX plus one: it is refused and quoted digit for digit, not wrapped or rounded.
TEST(StateDocument, ReadsOrRefuses) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  ///< empty: read, with one task 7 "/r/7" attempts 3
  } cases[] = {
      {"the document", R"({"version":1,"tasks":[{"id":7,"filename":"/r/7","attempts":3}]})", ""},
      {"members in another order, unknown ones skipped",
       R"({"x":[{"id":1}],"tasks":[{"attempts":3,"note":{"id":[9]},"filename":"/r/7","id":7}],"version":1,"y":null})",
       ""},
      {"empty", "", "unexpected end of JSON input"},
      {"cut short", R"({"version":1,"tasks":[)", "unexpected end of JSON input"},
      {"not JSON", "version 1", "invalid JSON at offset 0: Invalid value."},
      {"an array", "[]", "state file: array as the document where an object belongs"},
      {"no version", R"({"tasks":[]})", "state file: no version"},
      {"version 2", R"({"version":2,"inbox":"x","tasks":[{"id":7,"filename":"/r/7","attempts":3}]})", ""},
      {"version 3", R"({"version":3,"tasks":[]})", "state file: version 3 is not 1 or 2"},
      {"an inbox as a number", R"({"version":2,"inbox":1,"tasks":[]})",
       "state file: number as inbox where a string belongs"},
      {"an empty job", R"({"version":2,"tasks":[{"id":7,"filename":"/r/7","job":""}]})",
       "state file: a task with an empty job"},
      {"a job as a number", R"({"version":2,"tasks":[{"id":7,"filename":"/r/7","job":7}]})",
       "state file: number as job where a string belongs"},
      {"negative failed jobs", R"({"version":2,"tasks":[{"id":7,"filename":"/r/7","failed_jobs":-1}]})",
       "state file: failed_jobs -1 out of range"},
      {"a since that is no time", R"({"version":2,"tasks":[{"id":7,"filename":"/r/7","since":"yesterday"}]})",
       "state file: since yesterday is not a UTC time"},
      {"version as text", R"({"version":"1","tasks":[]})", "state file: string as version where an integer belongs"},
      {"tasks an object", R"({"version":1,"tasks":{}})", "state file: object as tasks where an array belongs"},
      {"a task a number", R"({"version":1,"tasks":[7]})", "state file: number in tasks where an object belongs"},
      {"a task without id", R"({"version":1,"tasks":[{"filename":"/r/7"}]})", "state file: a task without id"},
      {"a task without filename", R"({"version":1,"tasks":[{"id":7}]})", "state file: a task without filename"},
      {"an id as text", R"({"version":1,"tasks":[{"id":"7","filename":"/r/7"}]})",
       "state file: string as id where an integer belongs"},
      {"an id beyond 64 bits", R"({"version":1,"tasks":[{"id":9223372036854775808,"filename":"/r/7"}]})",
       "state file: task id 9223372036854775808 is not a 64-bit integer"},
      {"negative attempts", R"({"version":1,"tasks":[{"id":7,"filename":"/r/7","attempts":-1}]})",
       "state file: attempts -1 out of range"},
      {"a file name as a number", R"({"version":1,"tasks":[{"id":7,"filename":7}]})",
       "state file: number as filename where a string belongs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = agent::decodeStateFile(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().text;
      // One expected value serves all the rows that are read, so a new row with an empty error has
      // to hold exactly task 7, "/r/7", with 3 attempts, whatever its version or member order.
      EXPECT_EQ(decoded->tasks, (std::vector<HeldTask>{{{.Id = 7, .Filename = "/r/7"}, 3}}));
    } else {
      ASSERT_FALSE(decoded);
      // The full text is compared, so rewording a decoder message means changing its row here too.
      EXPECT_EQ(decoded.error().text, c.error);
    }
  }
}

// A file that holds one id twice (written by hand, or by another program)
// gives the task once, where it first stands: it is uploaded once.
TEST(StateFile, AnIdHeldTwiceIsResumedOnceWhereItFirstStands) {
  support::TempDir dir;
  // The ids stand as 7, 8, 7, 9, 8 and come back as 7, 8, 9. The second 7 has another filename and
  // attempts 1, so the result also shows that the first entry wins whole: "/r/7" with 3 attempts,
  // nothing merged.
  const auto path = dir.write("agent.json", R"({"version":1,"tasks":[{"id":7,"filename":"/r/7","attempts":3},)"
                                            R"({"id":8,"filename":"/r/8","attempts":0},)"
                                            R"({"id":7,"filename":"/r/7-again","attempts":1},)"
                                            R"({"id":9,"filename":"/r/9","attempts":0},)"
                                            R"({"id":8,"filename":"/r/8","attempts":0}]})");
  auto file = StateFile::open(path.string());
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->resume(kNow).document.tasks, (std::vector<HeldTask>{{{.Id = 7, .Filename = "/r/7"}, 3},
                                                                      {{.Id = 8, .Filename = "/r/8"}, 0},
                                                                      {{.Id = 9, .Filename = "/r/9"}, 0}}));
}

// Both owners live in this one process, so the lock has to conflict between two opens of the same
// process too, not just between processes.
TEST(StateFile, OneOwnerAtATime) {
  support::TempDir dir;
  const std::string path = (dir.path() / "agent.json").string();
  {
    // The block ends the first owner's life, and with it the lock. Without that the open after the
    // block would be refused as well.
    auto first = StateFile::open(path);
    ASSERT_TRUE(first) << first.error().text;
    auto second = StateFile::open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "state.file " + path + ": in use by another agent");
    // The lock stays with the first owner across its writes (which replace the file).
    ASSERT_TRUE(first->write(doc({{{.Id = 1, .Filename = "/r/1"}, 0}})));
    // The write has put a new file at the path. A lock held on the state file itself would have
    // stayed with the old one and let this open through.
    EXPECT_FALSE(StateFile::open(path));
  }
  auto again = StateFile::open(path);
  ASSERT_TRUE(again) << again.error().text;
  // The content written by the first owner is what the next one resumes with.
  EXPECT_EQ(again->resume(kNow).document.tasks, (std::vector<HeldTask>{{{.Id = 1, .Filename = "/r/1"}, 0}}));
}

TEST(StateFile, OpenFailsWhereTheFileCannotBeKept) {
  support::TempDir dir;
  const std::string plain = dir.write("plain", "a regular file").string();
  // Opening a FIFO for reading normally waits until a writer comes, so an open that did not guard
  // against this would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder.json");
  // The link points to a name that does not exist. An open that creates files and follows links
  // would make that target, which the last check of this test looks for.
  std::filesystem::create_symlink(dir.path() / "made-by-the-lock", dir.path() / "linked.json.lock");
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"a folder that is a regular file", plain + "/agent.json", "open " + plain + "/agent.json.lock: not a directory"},
      {"a folder that does not exist", (dir.path() / "none" / "agent.json").string(),
       "open " + (dir.path() / "none" / "agent.json.lock").string() + ": no such file or directory"},
      {"a FIFO", (dir.path() / "fifo.json").string(), "not a regular file"},
      {"a folder", (dir.path() / "folder.json").string(), "not a regular file"},
      {"a link in the lock file's place", (dir.path() / "linked.json").string(),
       "open " + (dir.path() / "linked.json.lock").string() + ": too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = StateFile::open(c.path);
    ASSERT_FALSE(opened);
    // Errors from open start with "state.file" and the path as configured, while the inner text
    // names the file that failed, which for the folder and link cases is the lock file.
    EXPECT_EQ(opened.error().text, "state.file " + c.path + ": " + c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "made-by-the-lock"));
}

// A first start is no error: the document is empty and parseError is unset, which tells it apart
// from a damaged file. Neither open nor resume makes the state file; it is absent until the first
// write.
TEST(StateFile, AMissingFileIsAnEmptyOne) {
  support::TempDir dir;
  auto file = StateFile::open((dir.path() / "agent.json").string());
  ASSERT_TRUE(file) << file.error().text;
  const auto resumed = file->resume(kNow);
  EXPECT_TRUE(resumed.document.tasks.empty());
  EXPECT_FALSE(resumed.parseError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "agent.json"));
}

TEST(StateFile, AnUnparseableFileIsKeptAside) {
  support::TempDir dir;
  // The text stops in the middle of a task, as a partly written file would.
  const auto path = dir.write("agent.json", R"({"version":1,"tasks":[{"id":7,)");
  auto file = StateFile::open(path.string());
  ASSERT_TRUE(file) << file.error().text;

  // Damage shows up in resume, not in open, which succeeds on such a file. The time passed in goes
  // into the name under which the file is kept.
  const auto resumed = file->resume(kNow);

  EXPECT_TRUE(resumed.document.tasks.empty());
  ASSERT_TRUE(resumed.parseError);
  EXPECT_EQ(*resumed.parseError, "unexpected end of JSON input");
  // The suffix is kNow in UTC without separators: 2026-12-16 15:33:20 becomes 20261216T153320Z.
  EXPECT_EQ(resumed.keptAs, path.string() + ".unreadable-20261216T153320Z");
  EXPECT_EQ(contentOf(resumed.keptAs), R"({"version":1,"tasks":[{"id":7,)");
  // The file is moved, not copied: its old name is free again and its bytes are unchanged under
  // the new one.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Whatever has the temporary file's name when a write begins is removed,
// never written through: the new content of a write a crash cut short before
// its rename, or a link or second name of somebody else's file.
TEST(StateFile, WritesThroughANewTemporaryFileWhateverHadItsName) {
  enum class Left { Content, Link, LinkToNowhere, HardLink };
  struct Case {
    const char* name;
    Left left;
  } cases[] = {
      {"the new content of a write cut short before its rename", Left::Content},
      {"a link to another file", Left::Link},
      {"a link to no file", Left::LinkToNowhere},
      {"a second name of another file", Left::HardLink},
  };
  const std::vector<HeldTask> old = {{{.Id = 1, .Filename = "/r/1"}, 0}};
  // Differs from the old document in id, filename and attempts, so old and new content cannot be
  // mistaken for each other.
  const std::vector<HeldTask> next = {{{.Id = 3, .Filename = "/r/3"}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, so nothing planted for one case is there for the next.
    support::TempDir dir;
    const std::string path = (dir.path() / "agent.json").string();
    const std::string temporary = path + ".tmp";
    const auto other = dir.write("other", "somebody else's");
    const auto nowhere = dir.path() / "nowhere";
    {
      // The first owner must be gone before the path is opened again below, or that open would be
      // refused as in use.
      auto file = StateFile::open(path);
      ASSERT_TRUE(file) << file.error().text;
      ASSERT_TRUE(file->write(doc(old)));
    }
    switch (c.left) {
      case Left::Content:
        // This is a complete, valid document with task 2. Were the temporary file ever read on
        // resume, task 2 would turn up in place of task 1.
        dir.write("agent.json.tmp", agent::encodeStateFile(doc({{{.Id = 2, .Filename = "/r/2"}, 0}})));
        break;
      case Left::Link:
        std::filesystem::create_symlink(other, temporary);
        break;
      case Left::LinkToNowhere:
        std::filesystem::create_symlink(nowhere, temporary);
        break;
      case Left::HardLink:
        // A hard link is no symbolic link, so refusing to follow links does not help here: opening
        // this name and truncating it would empty "other" itself. Only removing the name first
        // keeps that file whole.
        std::filesystem::create_hard_link(other, temporary);
        break;
    }
    auto file = StateFile::open(path);
    ASSERT_TRUE(file) << file.error().text;
    // Until the next write the leftover changes nothing: the state is still the one from the last
    // finished write.
    EXPECT_EQ(file->resume(kNow).document.tasks, old);

    ASSERT_TRUE(file->write(doc(next)));

    EXPECT_EQ(contentOf(path), agent::encodeStateFile(doc(next)));
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    // Uses symlink_status because a plain exists follows links and would answer false for a
    // dangling one that is still there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
    EXPECT_EQ(contentOf(other), "somebody else's");
    // A write through the dangling link would have created this file.
    EXPECT_FALSE(std::filesystem::exists(nowhere));
  }
}

TEST(StateFile, AFailedWriteKeepsTheOldContentAndIsOwned) {
  support::TempDir dir;
  const std::string path = (dir.path() / "agent.json").string();
  auto file = StateFile::open(path);
  ASSERT_TRUE(file) << file.error().text;
  const std::vector<HeldTask> old = {{{.Id = 1, .Filename = "/r/1"}, 0}};
  ASSERT_TRUE(file->write(doc(old)));
  // behind() tells whether the file lags the last document handed to write: false after a success,
  // true after a failure, false again once a later write succeeds.
  EXPECT_FALSE(file->behind());
  // A folder in the temporary file's place makes the write fail.
  std::filesystem::create_directory(path + ".tmp");

  auto failed = file->write(doc({}));

  ASSERT_FALSE(failed);
  // Unlike the errors of open, this one has no "state.file" prefix and names the temporary file.
  EXPECT_EQ(failed.error().text, "open " + path + ".tmp: is a directory");
  EXPECT_TRUE(file->behind());
  // The failed write was of an empty document, so finding task 1 still there proves that the old
  // content was not touched.
  EXPECT_EQ(contentOf(path), agent::encodeStateFile(doc(old)));
  std::filesystem::remove(path + ".tmp");
  ASSERT_TRUE(file->write(doc({})));
  EXPECT_FALSE(file->behind());
  EXPECT_EQ(contentOf(path), agent::encodeStateFile(doc({})));
}

/// Whether the unprivileged user can make a file in `folder` (and removes it).
bool unprivilegedCanWriteIn(const std::filesystem::path& folder) {
  const std::string probe = (folder / "written-by-another-user").string();
  // The exit value 0 means the probe file was both made and removed. O_EXCL makes a leftover of
  // that name count as a failure, and the removal matters because the caller later expects refused
  // folders to be empty.
  return support::runUnprivileged([&] {
           const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
           if (fd < 0) return 1;
           ::close(fd);
           return ::unlink(probe.c_str()) == 0 ? 0 : 1;
         }) == 0;
}

// Users other than the folder's owner could plant links under the names the
// agent writes: such a folder is refused before anything is made in it.
TEST(StateFile, AFolderOthersMayWriteIsRefused) {
  // Write permission for group or others is enough to refuse. The sticky bit does not help: under
  // 01777 other users cannot remove the agent's files but can still make new names. In 0730 the
  // group can write and search without being able to list, which is all that planting a link
  // takes.
  struct Case {
    mode_t mode;
    bool refused;
  } cases[] = {
      {0777, true}, {01777, true}, {0775, true},   {0757, true},
      {0730, true}, {0755, false}, {01755, false}, {0700, false},
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    // Pads to four octal digits, the form the error message uses: 0755 gives "0755" and 01777
    // gives "1777".
    const std::string mode = fmt::format("{:04o}", c.mode);
    SCOPED_TRACE(mode);
    support::TempDir dir;
    const std::filesystem::path folder = dir.path() / "state";
    std::filesystem::create_directory(folder);
    // create_directory applies the umask, so the exact mode has to be set afterwards.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    // A group's write bit is for the unprivileged user's group, so that it lets that user in.
    if (root && (c.mode & S_IWGRP) != 0) {
      ASSERT_EQ(::chown(folder.c_str(), 0, support::unprivilegedUser().gid), 0);
    }
    // The unprivileged user must be able to pass through the parent folder; otherwise the probe
    // could fail for every mode and say nothing about the one under test.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // As root, the verdict is what another user can do; as anyone else, that
    // user is the owner, whom no mode here stops.
    if (root) {
      // Checks the table itself against the kernel: a mode is listed as refused exactly when
      // another user really can make a file there.
      EXPECT_EQ(unprivilegedCanWriteIn(folder), c.refused);
    }
    const std::string path = (folder / "agent.json").string();

    // probe and open must agree on each mode. probe gives the bare reason, and open puts
    // "state.file" and the path in front of it.
    auto probed = StateFile::probe(path);
    auto opened = StateFile::open(path);

    const std::string why = "folder " + folder.string() + " is writable by other users (mode " + mode + ")";
    if (c.refused) {
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error().text, why);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text, "state.file " + path + ": " + why);
      // Not even the lock file may have been made, so the folder check has to come before the lock
      // is opened.
      EXPECT_TRUE(std::filesystem::is_empty(folder));
    } else {
      EXPECT_TRUE(probed) << probed.error().text;
      EXPECT_TRUE(opened) << opened.error().text;
    }
  }
}

// The run refuses such a folder at start like any other configuration error,
// and --check says why.
TEST(StateFile, TheAgentDoesNotStartOnAFolderOthersMayWrite) {
  support::AgentRig rig;
  rig.stt.setReply("/poll_all", 200, "[]");
  const std::filesystem::path folder = rig.dir.path() / "state";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::string path = (folder / "agent.json").string();
  rig.dir.write("held.yml", rig.config() + "state:\n  file: " + path + "\n");
  const std::string why = "folder " + folder.string() + " is writable by other users (mode 0777)";

  support::AgentProcess& run = rig.start({}, {"held.yml"});
  // The run ends with 0 although it failed, since --strict-exit is not given. The failure shows
  // only in the log.
  ASSERT_EQ(run.waitExit(30s), 0);
  const auto log = run.log();
  // findRecord gives log.size() when nothing matches, so "less than" means the record is there and
  // "equal" means it is absent.
  EXPECT_LT(support::findRecord(log, {.level = "ERROR", .msg = "state.file " + path + ": " + why}), log.size());
  // The refusal comes before the configuration counts as loaded.
  EXPECT_EQ(support::findRecord(log, {.msg = "Configuration loaded"}), log.size());

  // --check reports the same reason on standard output and, unlike the plain run, ends with 1
  // without any further flag.
  support::AgentProcess check({"--check", "held.yml"}, rig.dir.path().string());
  ASSERT_EQ(check.waitExit(30s), 1);
  EXPECT_NE(check.stdoutText().find("check state file " + path + ": FAILED: " + why + "\n"), std::string::npos)
      << check.stdoutText();
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// Removing the lock file, or putting another in its place, would let a
// second agent start on the same file: the owner notices at its next check
// and locks the file that the name now holds, unless another agent has.
TEST(StateFile, KeepLockTakesTheLockAgainOnTheFileNowAtItsName) {
  // The lock belongs to the opened file, not to its name. Once the name is removed or points
  // elsewhere, the owner still holds a lock that no newcomer will run into, and the cases differ
  // in what the name leads to by then.
  enum class Change { None, Removed, Replaced, TakenByAnother, Linked };
  struct Case {
    const char* name;
    Change change;
    std::string error;  ///< "{file}" replaced; empty: the lock is held afterwards
    bool takenAgain;
  } cases[] = {
      {"nothing changed", Change::None, "", false},
      {"the lock file removed", Change::Removed, "", true},
      {"another file renamed over it", Change::Replaced, "", true},
      {"removed, and another agent started meanwhile", Change::TakenByAnother,
       "state.file {file}: in use by another agent", false},
      {"a link put in its place", Change::Linked,
       "state.file {file}: open {file}.lock: too many levels of symbolic links", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const std::string path = (dir.path() / "agent.json").string();
    const std::string lockPath = path + ".lock";
    auto file = StateFile::open(path);
    ASSERT_TRUE(file) << file.error().text;
    // Declared outside the switch so that the second agent still holds its lock when keepLock
    // runs. A variable inside the case block would release it at the closing brace, and the case
    // would turn into a plain removal.
    std::optional<StateFile> other;
    switch (c.change) {
      case Change::None:
        break;
      case Change::Removed:
        ASSERT_EQ(::unlink(lockPath.c_str()), 0);
        break;
      case Change::Replaced:
        dir.write("new.lock", "");
        // The rename puts a different, unlocked file under the name in one step, so the name is
        // never missing in between.
        ASSERT_EQ(::rename((dir.path() / "new.lock").c_str(), lockPath.c_str()), 0);
        break;
      case Change::TakenByAnother: {
        ASSERT_EQ(::unlink(lockPath.c_str()), 0);
        // This succeeds although the first owner still holds its lock: the name is gone, so a new
        // lock file is made and locked.
        auto second = StateFile::open(path);
        ASSERT_TRUE(second) << second.error().text;
        other.emplace(std::move(*second));
        break;
      }
      case Change::Linked:
        ASSERT_EQ(::unlink(lockPath.c_str()), 0);
        std::filesystem::create_symlink(dir.path() / "made-by-the-lock", lockPath);
        break;
    }

    // A value of false means the lock was still on the file at the name, true that it had to be
    // taken again, and an error that it could not be.
    auto kept = file->keepLock();

    if (!c.error.empty()) {
      ASSERT_FALSE(kept);
      std::string want = c.error;
      // The error for a link contains "{file}" twice, hence the loop. 6 is the length of "{file}",
      // and the search can restart from the beginning because the path put in does not contain
      // that text.
      for (auto at = want.find("{file}"); at != std::string::npos; at = want.find("{file}")) want.replace(at, 6, path);
      EXPECT_EQ(kept.error().text, want);
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "made-by-the-lock"));
      // The checks below need a lock that is held, which these cases do not have.
      continue;
    }
    ASSERT_TRUE(kept) << kept.error().text;
    // Holding the lock is not enough: the result must also say whether it was taken anew, so a
    // needless retake in the unchanged case would fail here.
    EXPECT_EQ(*kept, c.takenAgain);
    // The lock is on the file at the name: a second agent is refused ...
    auto second = StateFile::open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "state.file " + path + ": in use by another agent");
    // ... and the next check finds nothing to do.
    kept = file->keepLock();
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_FALSE(*kept);
  }
}

// A folder made writable by another user after the start: that user plants
// links under the names of the temporary files and of the lock, pointing at
// files only root may write. The agent (here as root) writes through none of
// them.
TEST(StateFile, LinksPlantedByAnotherUserAreNotFollowed) {
  support::TempDir dir;
  support::TempDir own;  // the agent's own files, out of that user's reach
  const auto stateVictim = own.write("state-victim", "root's own");
  const auto spoolVictim = own.write("spool-victim", "root's own");
  const auto lockVictim = own.path() / "made-by-the-lock";
  const std::string path = (dir.path() / "agent.json").string();
  // Has to come before the folder is opened to others below, since open refuses a folder with mode
  // 0777.
  auto file = StateFile::open(path);
  ASSERT_TRUE(file) << file.error().text;
  agent::SpoolLeftovers none;
  agent::LateReplySpool spool(path, none);

  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string lockPath = path + ".lock";
  const std::string stateTemporary = path + ".tmp";
  // The spool numbers the replies it keeps, so the first one goes to ".late-1" by way of
  // ".late-1.tmp". If that naming changes, the planted link misses its mark and the test no longer
  // shows anything about the spool.
  const std::string spoolTemporary = path + ".late-1.tmp";
  ASSERT_EQ(support::runUnprivileged([&] {
              // Write permission on a folder without the sticky bit is enough to remove a file
              // that belongs to somebody else, so this user can put a link in the lock's place.
              const bool planted = ::unlink(lockPath.c_str()) == 0 &&
                                   ::symlink(lockVictim.c_str(), lockPath.c_str()) == 0 &&
                                   ::symlink(stateVictim.c_str(), stateTemporary.c_str()) == 0 &&
                                   ::symlink(spoolVictim.c_str(), spoolTemporary.c_str()) == 0;
              return planted ? 0 : 1;
            }),
            0);

  const std::vector<HeldTask> tasks = {{{.Id = 1, .Filename = "/r/1"}, 0}};
  // The state write and the spool succeed in spite of the links, because each replaces whatever
  // has its temporary name. Only the lock is refused, as keepLock opens the name as it stands and
  // does not clear it.
  ASSERT_TRUE(file->write(doc(tasks)));
  auto kept = spool.keep("[1,null]");
  ASSERT_TRUE(kept) << kept.error().text;
  auto locked = file->keepLock();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text, "state.file " + path + ": open " + lockPath + ": too many levels of symbolic links");

  EXPECT_EQ(contentOf(stateVictim), "root's own");
  EXPECT_EQ(contentOf(spoolVictim), "root's own");
  // The lock link pointed to a missing file, so its existence would show that the link was
  // followed and the target created.
  EXPECT_FALSE(std::filesystem::exists(lockVictim));
  EXPECT_EQ(contentOf(path), agent::encodeStateFile(doc(tasks)));
  EXPECT_EQ(*kept, path + ".late-1");
  EXPECT_EQ(contentOf(*kept), "[1,null]");
  // Renaming a planted link into place would leave the final name as a link, so reading the right
  // content alone would not be proof enough.
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_FALSE(std::filesystem::is_symlink(*kept));
}

}  // namespace
