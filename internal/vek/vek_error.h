#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace vek {

/// The core's answer to a request it could not serve: the reply's status code.
/// Callers tell it apart from every other failure by its type.
struct Error {
  std::int64_t Code = 0;
  std::string Message;

  /// "%d: %s" with `Code` and `Message`.
  std::string text() const { return fmt::format("{}: {}", Code, Message); }
};

/// The code with which the core says it has no recording waiting for a transcription.
inline constexpr std::int64_t kNoMoreRecordings = -8;

}  // namespace vek
