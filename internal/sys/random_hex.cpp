/*
 * Reads random bytes from the kernel and writes them as hex; a count of zero gives an empty
 * string.
 */
#include "internal/sys/random_hex.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "internal/sys/errno_text.h"

namespace sys {

Result<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    // May return fewer bytes than asked for, so the next call continues at got.
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(callErrorText("getrandom", errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes);
  for (const unsigned char b : raw) {
    // High half first: 0xaf becomes "af".
    hex += kDigits[b >> 4U];
    hex += kDigits[b & 0x0fU];
  }
  return hex;
}

}  // namespace sys
