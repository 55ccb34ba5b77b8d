#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace text {

/// `c` in lower case when it is an ASCII capital letter; any other byte as it is.
constexpr char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// Whether `a` equals `b` without regard to ASCII letter case. Bytes outside
/// ASCII compare as they are.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

/// The value of `digits`, 1 to 19 ASCII decimal digits (so it fits); 0 for
/// anything else, the empty text included.
constexpr std::uint64_t decimalNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 19) return 0;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

/// `s` without the ASCII spaces, tabs, carriage returns and line feeds at
/// its ends.
constexpr std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

}  // namespace text
