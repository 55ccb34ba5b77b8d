#pragma once

#include <algorithm>
#include <string_view>

namespace text {

/// `c` in lower case when it is an ASCII capital letter; any other byte as it is.
constexpr char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// Whether `a` equals `b` without regard to ASCII letter case. Bytes outside
/// ASCII compare as they are.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

}  // namespace text
