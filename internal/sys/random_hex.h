#pragma once

#include <cstddef>
#include <string>

#include "internal/sys/error.h"

namespace sys {

/// `bytes` bytes from the kernel's random source (getrandom(2), waiting
/// until it is seeded), written as twice as many lower-case hex digits. The
/// error names the call: "getrandom: function not implemented (ENOSYS)".
Result<std::string> randomHex(std::size_t bytes);

}  // namespace sys
