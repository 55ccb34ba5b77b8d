#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/held_tasks.h"
#include "internal/sys/error.h"
#include "internal/sys/unique_fd.h"

namespace agent {

/// The state file's document: `{"version":1,"tasks":[{"id":42,
/// "filename":"/recordings/42.mp3","attempts":2}, ...]}`, compact, the tasks
/// in queue order, `attempts` the failed uploads so far.
std::string encodeStateFile(const std::vector<HeldTask>& tasks);

/// The tasks of a state file's document. Fails with the JSON reader's syntax
/// error text, or with "state file: " and what is wrong: the document is not
/// an object, its version is missing or not 1, `tasks` is not an array of
/// objects, a task's `id` is missing or not a 64-bit integer, its `filename`
/// is missing or not a string, its `attempts` is not an integer from 0 up to
/// 2^31-1. Members not named here are ignored.
sys::Result<std::vector<HeldTask>> decodeStateFile(std::string_view text);

/// What the state file held at start.
struct ResumedState {
  std::vector<HeldTask> tasks;
  /// When the file could not be parsed: why, and where it was put aside
  /// (empty when it could not be moved either; `moveError` says why).
  std::optional<std::string> parseError;
  std::string keptAs;
  std::string moveError;
};

/// The one owner of the state file and its lock: the held tasks kept on disk
/// so that they outlive the process. An exclusive flock on `<file>.lock`
/// (the file itself is replaced at every write, which would lose a lock on
/// it) is kept for the owner's life, so two agents never share one file.
class StateFile {
 public:
  /// Takes the lock and reads the file (a missing file is an empty one).
  /// Fails with "state.file <path>: " and the reason: "in use by another
  /// agent" when another process holds the lock; "open|lock|read <file>: "
  /// and the system's text; "folder <folder> is not writable: " and the
  /// system's text; "not a regular file".
  static sys::Result<StateFile> open(std::string path);
  /// What open would find, changing nothing: the lock is tried only when
  /// `<file>.lock` exists and is let go at once, and nothing is created,
  /// moved or written. Gives the file's content (empty when there is none),
  /// or open's reason without the "state.file <path>: " prefix.
  static sys::Result<std::string> probe(const std::string& path);

  /// The tasks the file held at open. A document that cannot be parsed is
  /// renamed to `<file>.unreadable-<UTC time of now>` (kept for a person),
  /// and no task is resumed.
  ResumedState resume(std::chrono::system_clock::time_point now);

  /// Replaces the file's content with `tasks`, atomically and durably: see
  /// writeTemporary and commitTemporary. Fails with the failing step's text;
  /// the file then holds its earlier content.
  sys::Result<void> write(const std::vector<HeldTask>& tasks);
  /// True while the last write failed: the file lags behind the tasks.
  bool behind() const { return behind_; }

  /// The first half of write: `text` into `<file>.tmp`, flushed to disk.
  /// Until commitTemporary the file itself is untouched.
  sys::Result<void> writeTemporary(std::string_view text);
  /// The second half: renames `<file>.tmp` over the file and flushes the
  /// folder, so the new name survives a power loss.
  sys::Result<void> commitTemporary();

  const std::string& path() const { return path_; }

 private:
  StateFile(std::string path, sys::UniqueFd lock, std::string text)
      : path_(std::move(path)), lock_(std::move(lock)), text_(std::move(text)) {}

  std::string path_;
  sys::UniqueFd lock_;
  std::string text_;  ///< the content read at open, until resume()
  bool behind_ = false;
};

}  // namespace agent
