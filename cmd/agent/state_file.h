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

/// A time as the state file writes it: "2026-12-17T10:00:00Z" (UTC, to the
/// second).
std::string stateTimeText(std::chrono::system_clock::time_point time);

/// What the state file keeps: the reply inbox of the agent's task requests
/// and the tasks in custody.
struct StateDocument {
  /// The prefix of the reply subjects of task requests, the same for every
  /// life of the agent on this file; empty until the first start makes one.
  std::string inbox;
  /// Held tasks in queue order, then those at the service.
  std::vector<HeldTask> tasks;
};

/// The state file's document: `{"version":2,"inbox":"_INBOX.<hex>","tasks":
/// [{"id":42,"filename":"/recordings/42.mp3","attempts":2,"failed_jobs":0,
/// "since":"2026-12-17T10:00:00Z"},{"id":43,...,"job":"job-17",...}]}`,
/// compact: `attempts` the failed uploads so far, `job` the service's job id
/// of a task at the service (absent for a held one), `failed_jobs` and
/// `vanished` (written when not 0) its jobs that failed or that the service
/// lost, `since` when the agent took it (absent when not known).
std::string encodeStateFile(const StateDocument& document);

/// The content of a state file's document, version 2 or 1 (`{"version":1,
/// "tasks":[{"id":42,"filename":"/recordings/42.mp3","attempts":2}]}`, all
/// its tasks held). Fails with the JSON reader's syntax error text, or with
/// "state file: " and what is wrong: the document is not an object, its
/// version is missing or not 1 or 2, `inbox` is not a string, `tasks` is not
/// an array of objects, a task's `id` is missing or not a 64-bit integer, its
/// `filename` is missing or not a string, its `attempts`, `failed_jobs` or
/// `vanished` is not an integer from 0 up to 2^31-1, its `job` is not a
/// non-empty string, its `since` not a UTC time of that form. Members not
/// named here are ignored. A task whose id came before is dropped: each is
/// in custody once, where it first stands. Two tasks may name one job (a
/// service whose upload replies are all alike).
sys::Result<StateDocument> decodeStateFile(std::string_view text);

/// What the state file held at start.
struct ResumedState {
  StateDocument document;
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
  /// agent" when another process holds the lock; "folder <folder> is
  /// writable by other users (mode 0777)" (the folder's mode in octal) when
  /// anyone but its owner may write it, since they could plant links under
  /// the names written here; "open|lock|read <file>: " and the system's text
  /// (a link in the lock file's place is not followed: "open <file>.lock:
  /// too many levels of symbolic links"); "folder <folder> is not writable: "
  /// and the system's text; "not a regular file".
  static sys::Result<StateFile> open(std::string path);
  /// What open would find, changing nothing: the lock is tried only when
  /// `<file>.lock` exists and is let go at once, and nothing is created,
  /// moved or written. Gives the file's content (empty when there is none),
  /// or open's reason without the "state.file <path>: " prefix.
  static sys::Result<std::string> probe(const std::string& path);

  /// What the file held at open. A document that cannot be parsed is
  /// renamed to `<file>.unreadable-<UTC time of now>` (kept for a person),
  /// and no task is resumed.
  ResumedState resume(std::chrono::system_clock::time_point now);

  /// Replaces the file's content with `document`, atomically and durably: the
  /// document goes into a new `<file>.tmp` (whatever has that name is
  /// removed first, never followed), flushed, renamed over the file, and the
  /// folder flushed, so the new name survives a power loss. Fails with the
  /// failing step's text (see sys::writeFlushed and sys::renameFlushed); the
  /// file then holds its earlier content.
  sys::Result<void> write(const StateDocument& document);
  /// True while the last write failed: the file lags behind the tasks.
  bool behind() const { return behind_; }

  /// Makes sure the lock is still the lock: that `<file>.lock` is still the
  /// file locked at open (removing it, or putting another file in its place,
  /// would let a second agent start on the same file). Meant to be called
  /// at every cycle. False when nothing changed; true when the lock was lost
  /// and has been taken again, on the file now at that name (made anew when
  /// there is none). Fails as open does ("state.file <path>: in use by
  /// another agent" when another agent took the new file first, or the
  /// open's or lock's text); the owner then holds a lock nobody else sees.
  sys::Result<bool> keepLock();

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
