// The state file: its document, its lock, and writes that a crash cannot
// leave half done.
#include "cmd/agent/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using namespace std::string_literals;
using agent::HeldTask;
using agent::StateFile;

std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// 2026-12-16 15:33:20 UTC.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797435200));

TEST(StateDocument, WrittenCompactInQueueOrder) {
  EXPECT_EQ(agent::encodeStateFile({}), "{\"version\":1,\"tasks\":[]}\n");
  EXPECT_EQ(agent::encodeStateFile(
                {{{.Id = 42, .Filename = "/recordings/42.mp3"}, 2}, {{.Id = -1, .Filename = "a\"b\\c\n"}, 0}}),
            R"({"version":1,"tasks":[{"id":42,"filename":"/recordings/42.mp3","attempts":2},)"
            R"({"id":-1,"filename":"a\"b\\c\n","attempts":0}]})"
            "\n");
}

TEST(StateDocument, ReadsBackWhatItWrites) {
  const std::vector<std::vector<HeldTask>> cases = {
      {},
      {{{.Id = 42, .Filename = "/recordings/42.mp3"}, 2}},
      {{{.Id = INT64_MAX, .Filename = "/r/\xc3\xa4 \xff.mp3"}, 9},
       {{.Id = INT64_MIN, .Filename = "tab\there <&> \x01"}, 0},
       {{.Id = 0, .Filename = "nul\0inside"s}, 1}},
  };
  for (const auto& tasks : cases) {
    SCOPED_TRACE(agent::encodeStateFile(tasks));
    auto decoded = agent::decodeStateFile(agent::encodeStateFile(tasks));
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(*decoded, tasks);
  }
}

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
      {"version 2", R"({"version":2,"tasks":[]})", "state file: version 2 is not 1"},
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
      EXPECT_EQ(*decoded, (std::vector<HeldTask>{{{.Id = 7, .Filename = "/r/7"}, 3}}));
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().text, c.error);
    }
  }
}

TEST(StateFile, OneOwnerAtATime) {
  support::TempDir dir;
  const std::string path = (dir.path() / "agent.json").string();
  {
    auto first = StateFile::open(path);
    ASSERT_TRUE(first) << first.error().text;
    auto second = StateFile::open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "state.file " + path + ": in use by another agent");
    // The lock stays with the first owner across its writes (which replace the file).
    ASSERT_TRUE(first->write({{{.Id = 1, .Filename = "/r/1"}, 0}}));
    EXPECT_FALSE(StateFile::open(path));
  }
  auto again = StateFile::open(path);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->resume(kNow).tasks, (std::vector<HeldTask>{{{.Id = 1, .Filename = "/r/1"}, 0}}));
}

TEST(StateFile, OpenFailsWhereTheFileCannotBeKept) {
  support::TempDir dir;
  const std::string plain = dir.write("plain", "a regular file").string();
  ASSERT_EQ(mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder.json");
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = StateFile::open(c.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text, "state.file " + c.path + ": " + c.error);
  }
}

TEST(StateFile, AMissingFileIsAnEmptyOne) {
  support::TempDir dir;
  auto file = StateFile::open((dir.path() / "agent.json").string());
  ASSERT_TRUE(file) << file.error().text;
  const auto resumed = file->resume(kNow);
  EXPECT_TRUE(resumed.tasks.empty());
  EXPECT_FALSE(resumed.parseError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "agent.json"));
}

TEST(StateFile, AnUnparseableFileIsKeptAside) {
  support::TempDir dir;
  const auto path = dir.write("agent.json", R"({"version":1,"tasks":[{"id":7,)");
  auto file = StateFile::open(path.string());
  ASSERT_TRUE(file) << file.error().text;

  const auto resumed = file->resume(kNow);

  EXPECT_TRUE(resumed.tasks.empty());
  ASSERT_TRUE(resumed.parseError);
  EXPECT_EQ(*resumed.parseError, "unexpected end of JSON input");
  EXPECT_EQ(resumed.keptAs, path.string() + ".unreadable-20261216T153320Z");
  EXPECT_EQ(contentOf(resumed.keptAs), R"({"version":1,"tasks":[{"id":7,)");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StateFile, ACrashBeforeTheRenameLeavesTheOldContent) {
  support::TempDir dir;
  const std::string path = (dir.path() / "agent.json").string();
  const std::vector<HeldTask> old = {{{.Id = 1, .Filename = "/r/1"}, 0}};
  {
    auto file = StateFile::open(path);
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(file->write(old));
    // The new content is on disk under the temporary name; the process dies
    // before the rename.
    ASSERT_TRUE(file->writeTemporary(agent::encodeStateFile({{{.Id = 2, .Filename = "/r/2"}, 0}})));
    EXPECT_EQ(contentOf(path), agent::encodeStateFile(old));
  }
  auto file = StateFile::open(path);
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->resume(kNow).tasks, old);
  // The leftover temporary file is simply written over.
  const std::vector<HeldTask> next = {{{.Id = 3, .Filename = "/r/3"}, 1}};
  ASSERT_TRUE(file->write(next));
  EXPECT_EQ(contentOf(path), agent::encodeStateFile(next));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(StateFile, AFailedWriteKeepsTheOldContentAndIsOwned) {
  support::TempDir dir;
  const std::string path = (dir.path() / "agent.json").string();
  auto file = StateFile::open(path);
  ASSERT_TRUE(file) << file.error().text;
  const std::vector<HeldTask> old = {{{.Id = 1, .Filename = "/r/1"}, 0}};
  ASSERT_TRUE(file->write(old));
  EXPECT_FALSE(file->behind());
  // A folder in the temporary file's place makes the write fail.
  std::filesystem::create_directory(path + ".tmp");

  auto failed = file->write({});

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "open " + path + ".tmp: is a directory");
  EXPECT_TRUE(file->behind());
  EXPECT_EQ(contentOf(path), agent::encodeStateFile(old));
  std::filesystem::remove(path + ".tmp");
  ASSERT_TRUE(file->write({}));
  EXPECT_FALSE(file->behind());
  EXPECT_EQ(contentOf(path), agent::encodeStateFile({}));
}

}  // namespace
