/*
 * Finds the recordings in one folder, without descending into subfolders: each entry is filtered
 * by name, kind and extension, and the matches are sorted at the end.
 */
#include "sandbox/recordings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <system_error>

namespace sandbox {
namespace {

constexpr std::array<std::string_view, 14> kAudioExtensions = {
    ".mp3", ".wav", ".ogg", ".oga", ".opus", ".flac", ".m4a", ".aac", ".wma", ".aif", ".aiff", ".au", ".amr", ".webm"};

bool isAudioName(const std::filesystem::path& name) {
  std::string ext = name.extension().string();
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which plain
  // char can hold for non-ASCII bytes.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::find(kAudioExtensions, ext) != kAudioExtensions.end();
}

}  // namespace

sys::Result<std::vector<std::filesystem::path>> listRecordings(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) return sys::fail(dir.string() + ": " + ec.message());
  std::filesystem::directory_iterator it(absolute, ec);
  if (ec) return sys::fail(dir.string() + ": " + ec.message());
  std::vector<std::filesystem::path> found;
  // When increment fails it sets ec and turns the iterator into the end, so the loop stops and the
  // check after it reports the error instead of a partial list.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::string name = entry.path().filename().string();
    if (name.starts_with('.') || !entry.is_regular_file(ec) || !isAudioName(entry.path())) continue;
    found.push_back(entry.path().lexically_normal());
  }
  if (ec) return sys::fail(dir.string() + ": " + ec.message());
  std::ranges::sort(found, {}, [](const std::filesystem::path& p) { return p.filename(); });
  return found;
}

}  // namespace sandbox
