#pragma once

#include <nats/nats.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "cmd/agent/core_records.h"
#include "internal/log/logger.h"
#include "internal/sys/error.h"
#include "internal/vek/vek_error.h"

namespace agent {

inline constexpr std::string_view kTaskSubject = "rpc.vek.recording.retrieve_transcription_task";
inline constexpr std::string_view kHandOverSubject = "rpc.vek.recording.set_recording_transcription";
inline constexpr std::chrono::seconds kTaskRequestTimeout{5};
inline constexpr std::chrono::seconds kHandOverTimeout{10};

/// A failed task request: the core's own refusal (`vek::Error`, told apart by
/// its type) or any other failure.
using TaskError = std::variant<sys::Error, vek::Error>;

/// Sends a request on `nc` and returns the first reply's data. Fails on
/// time-out, when nobody listens on the subject, on a closed connection, and
/// at once while the connection is down and reconnecting.
sys::Result<std::string> natsRequest(natsConnection* nc, std::string_view subject, std::string_view payload,
                                     std::chrono::milliseconds timeout);

/// Asks the core for the next recording to transcribe. Returns the reply when
/// its status is 1; a `vek::Error` with that status otherwise; or the request's
/// or the decoder's error. An undecodable reply is also written raw, as one
/// line, to standard output.
std::expected<NatsResponse<TranscriptionTask>, TaskError> receiveTranscriptionTask(
    logging::Logger& logger, natsConnection* nc, std::chrono::milliseconds timeout = kTaskRequestTimeout);

/// Hands one finished transcription to the core. Any reply is success.
sys::Result<void> handOverTranscription(natsConnection* nc, std::string_view payload,
                                        std::chrono::milliseconds timeout = kHandOverTimeout);

}  // namespace agent
