#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/sys/error.h"

namespace agent {

/// The body of every core request: positional and keyword arguments, each
/// held as an encoded JSON value.
struct NatsPayload {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> kwargs;
};

/// The core's reply: `Status` 1 is success, any other value a failure code.
template <class T>
struct NatsResponse {
  std::int64_t Status = 0;
  T Data{};
};

/// A recording waiting for its transcription.
struct TranscriptionTask {
  std::int64_t Id = 0;
  std::string Filename;
};

/// `[args,kwargs]`, compact, with the JSON writer's escapes.
std::string encodeNatsPayload(const NatsPayload& payload);

/// The hand-over payload `[["<externalId>",<transcription>],{}]`; an empty raw
/// transcription is written as null.
std::string encodeHandOverPayload(std::string_view externalId, std::string_view rawTranscription);

/// Decodes the reply to a task request. The whole reply must be valid JSON and
/// an array; its first element is the status (an integer), and only when that
/// is 1 is the second decoded into `Data`.
sys::Result<NatsResponse<TranscriptionTask>> decodeTaskReply(std::string_view reply);

}  // namespace agent
