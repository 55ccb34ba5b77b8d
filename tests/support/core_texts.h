#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support {

/// The core's successful reply to a task request: recording `id` at `filename`
/// (a path that needs no JSON escaping).
inline std::string taskReply(std::int64_t id, std::string_view filename) {
  return fmt::format(R"([1,{{"id":{},"filename":"{}"}}])", id, filename);
}

/// How often `item` occurs in `items`.
inline std::size_t countOf(const std::vector<std::string>& items, std::string_view item) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

}  // namespace support
