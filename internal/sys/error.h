#pragma once

#include <expected>
#include <string>
#include <utility>

namespace sys {

/// An error as the agent passes it around: only its text matters to callers,
/// who log it and carry on.
struct Error {
  std::string text;
};

/// The result of an operation that can fail: a value or an error, never both.
template <class T>
using Result = std::expected<T, Error>;

/// Shorthand for returning a failure: `return fail("open x: ...");`.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error{std::move(text)}); }

}  // namespace sys
