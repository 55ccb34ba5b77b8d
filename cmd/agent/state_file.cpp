#include "cmd/agent/state_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "internal/json/json_reader.h"
#include "internal/json/json_writer.h"
#include "internal/sys/durable_file.h"
#include "internal/sys/errno_text.h"

namespace agent {
namespace {

/// `time` in UTC, to the second: a time gmtime_r cannot convert is all zero.
std::tm utcFields(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  (void)gmtime_r(&t, &tm);
  return tm;
}

/// "20261216T153320Z".
std::string utcStamp(std::chrono::system_clock::time_point now) {
  const std::tm tm = utcFields(now);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string stateTimeText(std::chrono::system_clock::time_point time) {
  const std::tm tm = utcFields(time);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

namespace {

/// The time stateTimeText wrote, to the second.
std::optional<std::chrono::system_clock::time_point> utcTimeOf(std::string_view text) {
  std::tm tm{};
  const std::string copy(text);
  const char* end = strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

/// Reads a state document, one event at a time; the first fault found is kept.
class StateReader {
 public:
  StateDocument document;
  std::string fault;

  void Null(json::Span) { scalar("null"); }
  void Bool(bool, json::Span) { scalar("bool"); }
  void String(const json::RawString& text, json::Span) {
    if (skipping()) return;
    std::string buffer;
    if (depth_ == 1 && key_ == "inbox") {
      document.inbox = std::string(json::unescaped(text, buffer));
    } else if (depth_ == 3 && key_ == "filename") {
      task_.task.Filename = std::string(json::unescaped(text, buffer));
      hasFile_ = true;
    } else if (depth_ == 3 && key_ == "job") {
      task_.job = std::string(json::unescaped(text, buffer));
      if (task_.job.empty()) fail("a task with an empty job");
    } else if (depth_ == 3 && key_ == "since") {
      const std::string_view since = json::unescaped(text, buffer);
      const auto time = utcTimeOf(since);
      if (!time) fail(fmt::format("since {} is not a UTC time", since));
      task_.since = time.value_or(std::chrono::system_clock::time_point{});
    } else {
      scalar("string");
    }
  }
  void Number(std::string_view number, json::Span) {
    if (skipping()) return;
    if (depth_ == 1 && key_ == "version") {
      std::int64_t version = 0;
      if (!json::integerOf(number, version) || (version != 1 && version != 2)) {
        fail(fmt::format("version {} is not 1 or 2", number));
      }
      hasVersion_ = true;
    } else if (depth_ == 3 && key_ == "id") {
      if (!json::integerOf(number, task_.task.Id)) fail(fmt::format("task id {} is not a 64-bit integer", number));
      hasId_ = true;
    } else if (depth_ == 3 && key_ == "attempts") {
      count(number, task_.failedAttempts);
    } else if (depth_ == 3 && key_ == "failed_jobs") {
      count(number, task_.failedJobs);
    } else if (depth_ == 3 && key_ == "vanished") {
      count(number, task_.vanished);
    } else {
      scalar("number");
    }
  }
  void Key(const json::RawString& key) {
    if (skipping()) return;
    std::string buffer;
    key_ = std::string(json::unescaped(key, buffer));
  }
  void StartObject(std::size_t) {
    if (skipping()) {
      ++skip_;
    } else if (depth_ == 0 || depth_ == 2) {
      ++depth_;
      task_ = {};
      hasId_ = hasFile_ = false;
      key_.clear();
    } else {
      container("object");
    }
  }
  void EndObject(std::size_t) {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    --depth_;
    if (depth_ == 2) {
      if (!hasId_) fail("a task without id");
      if (!hasFile_) fail("a task without filename");
      document.tasks.push_back(task_);
    } else if (depth_ == 0 && !hasVersion_) {
      fail("no version");
    }
  }
  void StartArray(std::size_t) {
    if (skipping()) {
      ++skip_;
    } else if (depth_ == 1 && key_ == "tasks") {
      depth_ = 2;
    } else {
      container("array");
    }
  }
  void EndArray(std::size_t) {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    depth_ = 1;
  }

 private:
  bool skipping() const { return skip_ > 0; }
  /// A count of a task's: an integer from 0 up to 2^31-1.
  void count(std::string_view number, int& into) {
    std::int32_t value = 0;
    if (!json::integerOf(number, value) || value < 0) fail(fmt::format("{} {} out of range", key_, number));
    into = value;
  }
  void fail(std::string text) {
    if (fault.empty()) fault = "state file: " + std::move(text);
  }
  /// A scalar not read: fine as an unknown member's value, wrong anywhere else.
  void scalar(std::string_view type) {
    if (skipping()) return;
    if (!known()) return;
    fail(fmt::format("{} {} where {} belongs", type, placeText(), wantedText()));
  }
  /// A container not read: skipped as an unknown member's value.
  void container(std::string_view type) {
    if (known()) fail(fmt::format("{} {} where {} belongs", type, placeText(), wantedText()));
    skip_ = 1;
  }
  /// Whether the current place is one the document's shape fixes.
  bool known() const {
    if (depth_ == 0 || depth_ == 2) return true;
    if (depth_ == 1) return key_ == "version" || key_ == "tasks" || key_ == "inbox";
    return key_ == "id" || key_ == "filename" || key_ == "attempts" || key_ == "job" || key_ == "failed_jobs" ||
           key_ == "vanished" || key_ == "since";
  }
  std::string placeText() const {
    if (depth_ == 0) return "as the document";
    if (depth_ == 2) return "in tasks";
    return fmt::format("as {}", key_);
  }
  std::string_view wantedText() const {
    if (depth_ == 0 || depth_ == 2) return "an object";
    if (depth_ == 1) return key_ == "tasks" ? "an array" : key_ == "inbox" ? "a string" : "an integer";
    return key_ == "filename" || key_ == "job" || key_ == "since" ? "a string" : "an integer";
  }

  int depth_ = 0;  ///< 1: the document, 2: the tasks array, 3: a task
  int skip_ = 0;   ///< open containers of a value that is skipped
  std::string key_;
  HeldTask task_;
  bool hasVersion_ = false;
  bool hasId_ = false;
  bool hasFile_ = false;
};

/// The whole content of the file at `path`: empty when there is none.
sys::Result<std::string> readWhole(const std::string& path) {
  auto text = sys::readRegularFile(path);
  if (!text) return std::unexpected(text.error());
  return text->value_or(std::string());
}

/// "state.file <path>: <why>".
std::unexpected<sys::Error> failureFor(std::string_view path, std::string_view why) {
  return sys::fail(fmt::format("state.file {}: {}", path, why));
}

/// Whether `lock` is the very file that `lockPath` names now (not a link to
/// it): false when the name is gone or names another file.
bool holdsFileAt(const sys::UniqueFd& lock, const std::string& lockPath) {
  struct stat held {};
  struct stat named {};
  if (fstat(lock.get(), &held) != 0 || lstat(lockPath.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

/// Times a lock file may be replaced while it is being taken before the
/// taking gives up.
constexpr int kLockTries = 10;

/// Takes the exclusive lock on `<path>.lock` without waiting. A link in the
/// lock file's place is not followed. With `create` false the lock file is
/// not made: a missing one is no lock, and the owner returned is empty. With
/// `create`, the lock is on the file the name holds once it is taken (a lock
/// file removed in between locks nothing). Fails with "in use by another
/// agent" or "open|lock <lock file>: " and the system's text.
sys::Result<sys::UniqueFd> lockFor(const std::string& path, bool create) {
  const std::string lockPath = path + ".lock";
  const int flags = (create ? (O_RDWR | O_CREAT) : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int tries = 1;; ++tries) {
    sys::UniqueFd lock(::open(lockPath.c_str(), flags, 0600));
    if (!lock) {
      if (!create && errno == ENOENT) return sys::UniqueFd();
      return sys::fail(sys::pathErrorText("open", lockPath, errno));
    }
    while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return sys::fail("in use by another agent");
      return sys::fail(sys::pathErrorText("lock", lockPath, errno));
    }
    if (!create || holdsFileAt(lock, lockPath)) return lock;
    if (tries == kLockTries) return sys::fail(fmt::format("lock {}: replaced while being taken", lockPath));
  }
}

/// Refuses a folder that users other than its owner may write (group- or
/// other-writable, sticky or not): they could put links or files of their own
/// under the names the agent writes. A folder that cannot be looked at passes
/// here; the lock file's open says why.
sys::Result<void> checkFolderMode(const std::string& path) {
  const std::string folder = sys::folderOf(path);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  return sys::fail(fmt::format("folder {} is writable by other users (mode {:04o})", folder, st.st_mode & 07777));
}

/// What open checks under the lock: the folder takes new files, and the
/// file's content (empty when there is none).
sys::Result<std::string> readChecked(const std::string& path) {
  const std::string folder = sys::folderOf(path);
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    return sys::fail(fmt::format("folder {} is not writable: {}", folder, sys::lowerErrnoText(errno)));
  }
  return readWhole(path);
}

}  // namespace

std::string encodeStateFile(const StateDocument& document) {
  std::string out = R"({"version":2,"inbox":)";
  json::appendJsonString(out, document.inbox);
  out += R"(,"tasks":[)";
  for (std::size_t i = 0; i < document.tasks.size(); ++i) {
    const HeldTask& held = document.tasks[i];
    if (i > 0) out += ',';
    out += fmt::format(R"({{"id":{},"filename":)", held.task.Id);
    json::appendJsonString(out, held.task.Filename);
    out += fmt::format(R"(,"attempts":{})", held.failedAttempts);
    if (held.atService()) {
      out += R"(,"job":)";
      json::appendJsonString(out, held.job);
    }
    out += fmt::format(R"(,"failed_jobs":{})", held.failedJobs);
    if (held.vanished > 0) out += fmt::format(R"(,"vanished":{})", held.vanished);
    if (held.since != std::chrono::system_clock::time_point{}) {
      out += fmt::format(R"(,"since":"{}")", stateTimeText(held.since));
    }
    out += '}';
  }
  out += "]}\n";
  return out;
}

sys::Result<StateDocument> decodeStateFile(std::string_view text) {
  StateReader reader;
  if (auto parsed = json::parse(text, reader); !parsed) return std::unexpected(parsed.error());
  if (!reader.fault.empty()) return sys::fail(reader.fault);
  StateDocument document{.inbox = std::move(reader.document.inbox), .tasks = {}};
  document.tasks.reserve(reader.document.tasks.size());
  std::unordered_set<std::int64_t> ids;
  for (HeldTask& task : reader.document.tasks) {
    if (ids.insert(task.task.Id).second) document.tasks.push_back(std::move(task));
  }
  return document;
}

sys::Result<StateFile> StateFile::open(std::string path) {
  // Before the lock file is made: nothing is created in such a folder.
  if (auto folder = checkFolderMode(path); !folder) return failureFor(path, folder.error().text);
  auto lock = lockFor(path, true);
  if (!lock) return failureFor(path, lock.error().text);
  auto text = readChecked(path);
  if (!text) return failureFor(path, text.error().text);
  return StateFile(std::move(path), std::move(*lock), std::move(*text));
}

sys::Result<std::string> StateFile::probe(const std::string& path) {
  if (auto folder = checkFolderMode(path); !folder) return std::unexpected(folder.error());
  auto lock = lockFor(path, false);
  if (!lock) return std::unexpected(lock.error());
  return readChecked(path);  // the lock, if taken, goes with `lock`
}

ResumedState StateFile::resume(std::chrono::system_clock::time_point now) {
  ResumedState state;
  std::string text = std::exchange(text_, std::string());
  if (text.empty()) return state;
  auto document = decodeStateFile(text);
  if (document) {
    state.document = std::move(*document);
    return state;
  }
  state.parseError = document.error().text;
  const std::string aside = fmt::format("{}.unreadable-{}", path_, utcStamp(now));
  if (std::rename(path_.c_str(), aside.c_str()) == 0) {
    state.keptAs = aside;
  } else {
    state.moveError = sys::pathErrorText("rename", path_, errno);
  }
  return state;
}

sys::Result<void> StateFile::write(const StateDocument& document) {
  const std::string temporary = path_ + ".tmp";
  auto written = sys::writeFlushed(temporary, encodeStateFile(document));
  if (written) written = sys::renameFlushed(temporary, path_);
  behind_ = !written;
  return written;
}

sys::Result<bool> StateFile::keepLock() {
  if (holdsFileAt(lock_, path_ + ".lock")) return false;
  auto lock = lockFor(path_, true);
  if (!lock) return failureFor(path_, lock.error().text);
  lock_ = std::move(*lock);
  return true;
}

}  // namespace agent
