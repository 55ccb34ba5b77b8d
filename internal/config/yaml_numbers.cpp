#include "internal/config/yaml_numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <system_error>

namespace config {

Int32Form parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;

  unsigned base = 10;
  if (text.size() > 1 && text[0] == '0') {
    if (text[1] == 'x') {
      base = 16;
      text.remove_prefix(2);
    } else if (text[1] == 'b') {
      base = 2;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }

  // Anything past 2^31 is out of range whatever the sign; stop growing there.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 31;
  std::uint64_t value = 0;
  bool anyDigit = false;
  for (char c : text) {
    if (c == '_') continue;
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    anyDigit = true;
    value = std::min(value * base + digit, kLimit + 1);
  }
  if (!anyDigit) return std::nullopt;

  if (negative ? value > kLimit : value >= kLimit) return std::unexpected(NumberError::OutOfRange);
  std::int64_t signedValue = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  return static_cast<std::int32_t>(signedValue);
}

Int32Form parseFloat(std::string_view text) {
  std::string cleaned;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    if (rest.front() == '-') cleaned.push_back('-');
    rest.remove_prefix(1);
  }
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return std::unexpected(NumberError::OutOfRange);
  if (rest == ".nan" || rest == ".NaN" || rest == ".NAN") return std::unexpected(NumberError::NotANumber);

  // mantissa: digits and underscores with exactly one point and a digit somewhere
  bool point = false;
  bool digit = false;
  std::size_t i = 0;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '_') {
      if (!digit) return std::nullopt;  // a number starts with a digit or the point
      continue;
    }
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      break;
    }
    cleaned.push_back(c);
  }
  if (!point || !digit) return std::nullopt;

  bool negativeExponent = false;
  if (i < rest.size()) {
    if (rest[i] != 'e' && rest[i] != 'E') return std::nullopt;
    cleaned.push_back('e');
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
      negativeExponent = rest[i] == '-';
      cleaned.push_back(rest[i]);
      ++i;
    }
    if (i == rest.size()) return std::nullopt;
    for (; i < rest.size(); ++i) {
      if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
      cleaned.push_back(rest[i]);
    }
  }

  double value = 0;
  auto [end, ec] = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too small to tell from zero, or too large for any integer.
    if (negativeExponent) return 0;
    return std::unexpected(NumberError::OutOfRange);
  }
  if (ec != std::errc{} || end != cleaned.data() + cleaned.size()) return std::nullopt;
  double whole = std::trunc(value);
  if (!(whole >= -2147483648.0 && whole <= 2147483647.0)) return std::unexpected(NumberError::OutOfRange);
  return static_cast<std::int32_t>(whole);
}

}  // namespace config
