#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/error.h"

namespace agent {

/// A late task reply found on disk at start.
struct SpooledReply {
  std::string path;
  std::string reply;
};

/// What an earlier run left in the spool: its replies, oldest first, and the
/// files that could not be read (left where they are).
struct SpoolLeftovers {
  std::vector<SpooledReply> replies;
  std::vector<sys::Error> errors;
};

/// Late task replies kept on disk beside the state file until the tasks they
/// hold are in it. A reply that comes while a cycle runs waits for the cycle's
/// end before it joins the held tasks; written as it comes, each to its own
/// file `<state file>.late-<n>` (n counting up, through `<name>.tmp`, flushed
/// and renamed), it survives a SIGKILL in between. Replies are kept on the
/// NATS client's thread; everything else runs on the agent's.
class LateReplySpool {
 public:
  /// The spool beside `statePath`, numbering after the files already there.
  /// Whatever an earlier run left is read into `leftovers` (their files stay
  /// until removed as taken); unfinished writes are removed.
  LateReplySpool(std::string statePath, SpoolLeftovers& leftovers);
  LateReplySpool(const LateReplySpool&) = delete;
  LateReplySpool& operator=(const LateReplySpool&) = delete;

  /// Writes `reply` to a file of its own, atomically and durably, and gives
  /// its path. Fails with the failing step's text; nothing is left then.
  sys::Result<std::string> keep(std::string_view reply);

  /// Marks `files` as taken: their replies have been dealt with, and they go
  /// at the next removeTaken.
  void taken(const std::vector<std::string>& files);
  /// Removes the files taken so far, once the tasks they held are in the
  /// state file. Gives the errors of those that could not be removed (read
  /// again, and dropped as duplicates, at the next start).
  std::vector<sys::Error> removeTaken();

 private:
  std::string statePath_;
  std::atomic<std::uint64_t> next_{1};
  std::vector<std::string> taken_;
};

}  // namespace agent
