// The spool of late task replies: each reply in a file of its own beside the
// state file, read back in order at the next start, and removed once taken.
#include "cmd/agent/late_spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// Reads in binary mode so that NUL and other bytes come back unchanged. A file that cannot be
// opened reads as an empty string.
std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A directory is listed in no fixed order, so the names are sorted. They sort as text, which puts
// late-10 before late-2.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

class LateSpool : public ::testing::Test {
 protected:
  support::TempDir dir;
  // Built from dir, so it must be declared after it. The tests use the path only as the stem of
  // the spool's file names; the state file itself is not created.
  std::string statePath = (dir.path() / "agent.json").string();
};

TEST_F(LateSpool, KeepsEachReplyInAFileOfItsOwnReadBackInOrder) {
  std::vector<std::string> files;
  {
    // The constructor fills this with what it finds on disk. The inner block ends the first spool
    // before the second one opens on the same files, as a restart would.
    agent::SpoolLeftovers none;
    agent::LateReplySpool spool(statePath, none);
    EXPECT_TRUE(none.replies.empty());
    for (const std::string& reply :
         std::vector<std::string>{"[1,{\"id\":1,\"filename\":\"/r/1\"}]", "[-8,null]", std::string("\0\xff", 2)}) {
      auto kept = spool.keep(reply);
      // The path is taken from the result below, so a failed write has to end the test here.
      ASSERT_TRUE(kept) << kept.error().text;
      EXPECT_EQ(contentOf(*kept), reply);
      files.push_back(*kept);
    }
  }
  EXPECT_EQ(files, (std::vector<std::string>{statePath + ".late-1", statePath + ".late-2", statePath + ".late-3"}));

  // The next start finds them, oldest first, and numbers after them.
  agent::SpoolLeftovers leftovers;
  // Numbering goes on from the files that are found: after late-1 to late-3 the next reply gets
  // late-4.
  agent::LateReplySpool again(statePath, leftovers);
  ASSERT_EQ(leftovers.replies.size(), 3u);
  EXPECT_EQ(leftovers.replies[0].path, files[0]);
  EXPECT_EQ(leftovers.replies[1].reply, "[-8,null]");
  EXPECT_EQ(leftovers.replies[2].reply, std::string("\0\xff", 2));
  EXPECT_EQ(again.keep("[-8,null]").value_or(""), statePath + ".late-4");
}

TEST_F(LateSpool, TakesOnlyItsOwnNamesInNumericOrderAndDropsUnfinishedWrites) {
  // Each file holds its own name, so the reply texts below tell which files were read and in what
  // order.
  for (const char* name : {"agent.json.late-10", "agent.json.late-2", "agent.json.late-9.tmp", "agent.json.late-02",
                           "agent.json.late-x", "agent.json.late-", "other.json.late-1", "agent.json.tmp"}) {
    dir.write(name, name);
  }
  agent::SpoolLeftovers leftovers;
  agent::LateReplySpool spool(statePath, leftovers);
  ASSERT_EQ(leftovers.replies.size(), 2u);
  EXPECT_EQ(leftovers.replies[0].reply, "agent.json.late-2");
  EXPECT_EQ(leftovers.replies[1].reply, "agent.json.late-10");
  EXPECT_TRUE(leftovers.errors.empty());
  // The half-written reply is gone; what is not the spool's is left alone.
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{
                                     "agent.json.late-", "agent.json.late-02", "agent.json.late-10",
                                     "agent.json.late-2", "agent.json.late-x", "agent.json.tmp", "other.json.late-1"}));
  // The next number follows the highest one in use, 10, and not the count of files, 2.
  EXPECT_EQ(spool.keep("x").value_or(""), statePath + ".late-11");
}

TEST_F(LateSpool, RemovesWhatWasTakenAndNothingElse) {
  agent::SpoolLeftovers none;
  agent::LateReplySpool spool(statePath, none);
  const std::string first = spool.keep("a").value_or("");
  const std::string second = spool.keep("b").value_or("");
  // The file is looked for only after removeTaken, which returns the failures; an empty result
  // means that there were none.
  spool.taken({first});
  EXPECT_TRUE(spool.removeTaken().empty());
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_TRUE(std::filesystem::exists(second));
  // Taken twice, or gone already: no error.
  spool.taken({first, second});
  EXPECT_TRUE(spool.removeTaken().empty());
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST_F(LateSpool, AFailedWriteLeavesNothingAndSaysWhichStepFailed) {
  agent::SpoolLeftovers none;
  agent::LateReplySpool spool(statePath, none);
  // A folder in the way of the first reply's temporary file.
  std::filesystem::create_directory(statePath + ".late-1.tmp");
  // A reply is first written under a .tmp name, so the folder with that name makes the open step
  // fail.
  auto kept = spool.keep("a");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text, "open " + statePath + ".late-1.tmp: is a directory");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"agent.json.late-1.tmp"});
  // The failed reply has used up number 1, and the spool goes on with 2 although no late-1 was
  // written.
  EXPECT_EQ(spool.keep("b").value_or(""), statePath + ".late-2");
}

}  // namespace
