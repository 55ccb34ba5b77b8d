#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/sys/error.h"

namespace sys {

/// The first half of replacing a file atomically and durably: `text` into
/// `temporary`, flushed to disk. Whatever already has that name (a file an
/// earlier run left, or a link someone else planted) is removed, not followed
/// nor written through: the file is always a new one, made with mode 0600 and
/// O_EXCL. Fails with "open|write|fsync|close <temporary>: " and the system's
/// text, "open" covering the removal too ("open x.tmp: is a directory"; "open
/// x.tmp: file exists" when the name came back in between).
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
