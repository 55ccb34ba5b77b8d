#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/error.h"

namespace agent {

/// Where a job stands at the STT service, as the poll reply's `status` numbers
/// it.
enum class JobStatus : std::int32_t { Waiting = 1, InProgress = 2, Done = 3, Failed = 4 };

/// One entry of the STT service's poll reply.
struct TaskState {
  std::string Id;           ///< the STT service's job id
  std::int32_t Status = 0;  ///< a JobStatus, or a number the agent ignores
  std::string ExternalId;   ///< the X-Id the job was submitted under
  /// The raw JSON bytes as received, empty when missing or null. A view into
  /// the decoded body: the entries live no longer than the body they came
  /// from (one cycle), and a large backlog is not copied a second time.
  std::string_view Transcription;
};

/// Asks the STT service to drop jobs whose transcriptions the core has.
struct RemoveRequest {
  std::vector<std::string> Ids;
};

/// Decodes a poll reply: a JSON array of TaskState, or null (no entries).
/// Keys match without regard to ASCII letter case; unknown keys are ignored.
/// Any syntax error, or a value of the wrong type for id, external_id or
/// status, fails the whole reply. The entries' transcriptions point into
/// `body`, which must outlive them.
sys::Result<std::vector<TaskState>> decodeTaskStates(std::string_view body);

/// `{"ids":[...]}`, compact.
std::string encodeRemoveRequest(const RemoveRequest& request);

}  // namespace agent
