#pragma once

#include <regex>
#include <string>

namespace support {

/// A state file's text with what differs from run to run written as `*`:
/// the random part of the inbox ("_INBOX.*") and the times tasks were taken
/// ("since":"*").
inline std::string stateWithoutRandom(const std::string& text) {
  static const std::regex inbox(R"("inbox":"_INBOX\.[0-9a-f]{32}")");
  static const std::regex since(R"("since":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
  return std::regex_replace(std::regex_replace(text, inbox, R"("inbox":"_INBOX.*")"), since, R"("since":"*")");
}

}  // namespace support
