/*
 * Keeps late replies as numbered files beside the state file, so that the file name alone says
 * what a file is and where it stands in order. The constructor scans the folder, hands back what
 * it can read and sets the counter; keep then takes one number per reply. Deletion has two steps:
 * taken only collects paths, and removeTaken unlinks them, so it must come after the state file
 * has been saved.
 */
#include "cmd/agent/late_spool.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/sys/durable_file.h"
#include "internal/sys/errno_text.h"
#include "internal/text/ascii.h"

namespace agent {
namespace {

constexpr std::string_view kLateMark = ".late-";
constexpr std::string_view kTemporaryEnd = ".tmp";

/// The n of "<state name>.late-<n>" (with `temporary`, of
/// "<state name>.late-<n>.tmp"); 0 for any other name.
std::uint64_t spoolNumber(std::string_view name, std::string_view stateName, bool temporary) {
  // Each check strips what it matched: with state name "s.json", "s.json.late-12.tmp" shrinks to
  // "12" when `temporary` is set.
  if (!name.starts_with(stateName)) return 0;
  name.remove_prefix(stateName.size());
  if (!name.starts_with(kLateMark)) return 0;
  name.remove_prefix(kLateMark.size());
  if (temporary) {
    if (!name.ends_with(kTemporaryEnd)) return 0;
    name.remove_suffix(kTemporaryEnd.size());
  }
  // The spool writes no leading zero: "late-01" is somebody else's file.
  return name.starts_with('0') ? 0 : text::decimalNumber(name);
}

}  // namespace

LateReplySpool::LateReplySpool(std::string statePath, SpoolLeftovers& leftovers) : statePath_(std::move(statePath)) {
  const std::string folder = sys::folderOf(statePath_);
  const std::string stateName = std::filesystem::path(statePath_).filename().string();
  std::vector<std::pair<std::uint64_t, std::string>> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (spoolNumber(name, stateName, true) != 0) {
      // A write the process did not finish: its reply never counted as kept.
      std::filesystem::remove(it->path(), error);
      error.clear();
    } else if (const std::uint64_t n = spoolNumber(name, stateName, false); n != 0) {
      found.emplace_back(n, it->path().string());
    }
  }
  // Pairs sort by number first, so 9 comes before 10, which sorting by name would reverse.
  std::ranges::sort(found);
  for (auto& [n, path] : found) {
    // Set before the read, so an unreadable file still holds its number and no later reply
    // replaces it. Files 3 and 7 leave 8.
    next_ = n + 1;
    auto reply = sys::readRegularFile(path);
    if (!reply) {
      leftovers.errors.push_back({fmt::format("{}: {}", path, reply.error().text)});
    } else if (auto& text = *reply) {
      leftovers.replies.push_back({std::move(path), std::move(*text)});
    }
  }
}

sys::Result<std::string> LateReplySpool::keep(std::string_view reply) {
  // The number is used up even if the write fails; the atomic counter is the only member keep
  // changes.
  std::string path = statePath_ + std::string(kLateMark) + std::to_string(next_++);
  const std::string temporary = path + std::string(kTemporaryEnd);
  auto kept = sys::writeFlushed(temporary, reply);
  if (kept) kept = sys::renameFlushed(temporary, path);
  if (!kept) {
    (void)::unlink(temporary.c_str());
    (void)::unlink(path.c_str());
    return std::unexpected(kept.error());
  }
  return path;
}

// The list has no lock: call this and removeTaken from the same thread.
void LateReplySpool::taken(const std::vector<std::string>& files) {
  taken_.insert(taken_.end(), files.begin(), files.end());
}

std::vector<sys::Error> LateReplySpool::removeTaken() {
  std::vector<sys::Error> errors;
  for (const std::string& path : taken_) {
    // A path marked twice gives ENOENT the second time, which counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) errors.push_back({sys::pathErrorText("unlink", path, errno)});
  }
  // Failed paths are dropped too, so each is reported once and not tried again by the next call.
  taken_.clear();
  return errors;
}

}  // namespace agent
