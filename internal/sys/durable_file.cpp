/*
 * Replaces a file by way of a temporary one, and reads files back. A caller runs writeFlushed
 * first and renameFlushed only after it succeeded, with the same temporary name, which must lie in
 * the target's file system because rename cannot cross into another. Each descriptor sits in a
 * UniqueFd, so the early error returns close it.
 */
#include "internal/sys/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "internal/sys/errno_text.h"
#include "internal/sys/unique_fd.h"
#include "internal/sys/write_all.h"

namespace sys {

Result<void> writeFlushed(const std::string& temporary, std::string_view text) {
  // Opening anew is two steps: unlink removes a link itself, never its
  // target; O_EXCL and O_NOFOLLOW refuse any name that reappears in between.
  // Either step's failure is the open's ("open x.tmp: is a directory").
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail(pathErrorText("open", temporary, errno));
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(pathErrorText("open", temporary, errno));
  if (const int error = writeAll(fd.get(), text); error != 0) return fail(pathErrorText("write", temporary, error));
  // The data must be on disk before the rename, or a power loss could leave the final name on an
  // incomplete file.
  if (fsync(fd.get()) != 0) return fail(pathErrorText("fsync", temporary, errno));
  // Closed by hand because the destructor discards the error.
  if (const int error = fd.close(); error != 0) return fail(pathErrorText("close", temporary, error));
  return {};
}

Result<void> renameFlushed(const std::string& temporary, const std::string& path) {
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return fail(pathErrorText("rename", temporary, errno));
  const std::string folder = folderOf(path);
  // By now path has the new content; a failure from here on only leaves the rename's durability
  // unconfirmed.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(pathErrorText("open", folder, errno));
  if (fsync(dir.get()) != 0) return fail(pathErrorText("fsync", folder, errno));
  return {};
}

Result<std::optional<std::string>> readRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the mode
  // check then refuses.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return fail(pathErrorText("open", path, errno));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return fail(pathErrorText("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathErrorText("read", path, errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::string folderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare "a.json" has an empty parent, which open could not take.
  return folder.empty() ? "." : folder;
}

}  // namespace sys
