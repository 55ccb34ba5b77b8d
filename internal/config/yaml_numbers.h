#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace config {

/// Why a scalar written in a number form gives no 32-bit integer.
enum class NumberError {
  NotANumber,  ///< .nan
  OutOfRange,  ///< beyond the 32-bit range, .inf included
};

/// A number form's 32-bit value, or why it has none; nullopt when the text is
/// not written in that form at all.
using Int32Form = std::optional<std::expected<std::int32_t, NumberError>>;

/// Reads YAML 1.1 integer forms: an optional sign, then 0x hexadecimal,
/// 0b binary, 0-prefixed octal or decimal digits, underscores ignored after
/// the first digit. Returns nullopt when `text` is none of these.
Int32Form parseInteger(std::string_view text);

/// Reads a YAML 1.1 float (digits with a decimal point, optional exponent,
/// underscores ignored, or .inf/.nan) cut to its whole part. Returns nullopt
/// when `text` is not such a number.
Int32Form parseFloat(std::string_view text);

}  // namespace config
