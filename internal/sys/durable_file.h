#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/sys/error.h"

namespace sys {

/// The first half of replacing a file atomically and durably: `text` into
/// `temporary` (created with mode 0600, or emptied), flushed to disk. Fails
/// with "open|write|fsync|close <temporary>: " and the system's text.
Result<void> writeFlushed(const std::string& temporary, std::string_view text);

/// The second half: renames `temporary` to `path` and flushes their folder,
/// so that the new name survives a power loss. Until the rename `path` keeps
/// its earlier content. Fails with "rename <temporary>: " or "open|fsync
/// <folder>: " and the system's text.
Result<void> renameFlushed(const std::string& temporary, const std::string& path);

/// The whole content of the regular file at `path`, nullopt when there is
/// none. Fails with "not a regular file", or with "open|stat|read <path>: "
/// and the system's text.
Result<std::optional<std::string>> readRegularFile(const std::string& path);

/// The folder of `path`: "." for a bare file name.
std::string folderOf(const std::string& path);

}  // namespace sys
