#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

/// The core's successful reply to a task request: recording `id` at `filename`
/// (a path that needs no JSON escaping).
inline std::string taskReply(std::int64_t id, std::string_view filename) {
  return fmt::format(R"([1,{{"id":{},"filename":"{}"}}])", id, filename);
}

}  // namespace support
