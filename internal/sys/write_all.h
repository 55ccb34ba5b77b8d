#pragma once

#include <string_view>

namespace sys {

/// Writes all of `bytes` to `fd`, resuming after short writes and EINTR.
/// Returns 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view bytes);

}  // namespace sys
