#pragma once

#include <fmt/format.h>

#include <string>

namespace bench {

/// The closing words of a figure line: the goal, how far the figure is from it
/// (as a ratio) and whether it is met.
inline std::string goalText(std::string_view goal, double ratio, bool met) {
  return fmt::format("(goal {}, ratio {:.2f}: {})", goal, ratio, met ? "met" : "MISSED");
}

/// Parses "--name value" style integer options; `fallback` when absent.
inline int intOption(int argc, char** argv, std::string_view name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (name == argv[i]) return std::stoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace bench
