#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/agent/core_records.h"
#include "cmd/agent/late_spool.h"
#include "internal/log/logger.h"
#include "internal/metrics/metrics.h"
#include "internal/sys/error.h"
#include "internal/vek/vek_error.h"

namespace agent {

inline constexpr std::string_view kTaskSubject = "rpc.vek.recording.retrieve_transcription_task";
inline constexpr std::string_view kHandOverSubject = "rpc.vek.recording.set_recording_transcription";
inline constexpr std::chrono::seconds kTaskRequestTimeout{5};
inline constexpr std::chrono::seconds kHandOverTimeout{10};
/// How long a stopping agent waits for the task replies already on their way.
inline constexpr std::chrono::seconds kLateReplyDrain{1};

/// Why a request got no reply. The text is the NATS client's.
struct RequestError {
  enum class Kind : std::uint8_t {
    TimedOut,      ///< nobody answered in time
    NoResponders,  ///< nobody listens on the subject
    Closed,        ///< the connection is closed
    Down,          ///< the connection is down and reconnecting
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;
};

/// A failed task request: the core's own refusal (`vek::Error`, told apart by
/// its type) or any other failure.
using TaskError = std::variant<sys::Error, vek::Error>;

/// Sends a request on `nc` and returns the first reply's data. Fails on
/// time-out, when nobody listens on the subject, on a closed connection, and
/// at once while the connection is down and reconnecting.
std::expected<std::string, RequestError> natsRequest(natsConnection* nc, std::string_view subject,
                                                     std::string_view payload, std::chrono::milliseconds timeout);

/// The late task replies taken at once: the tasks among them, the caller's to
/// hold, and the spool files the replies were kept in, which the caller
/// removes once those tasks are in the state file.
struct LateTasks {
  std::vector<TranscriptionTask> tasks;
  std::vector<std::string> files;
};

/// One late task reply judged, as takeLateTasks judges each: the task (INFO
/// "Task answered late; holding it"), or nothing for a refusal or an
/// undecodable reply (DEBUG "Late reply to a task request ignored"); counted
/// in `counts`.
std::optional<TranscriptionTask> judgeLateReply(std::string_view reply, logging::Logger& logger,
                                                metrics::AgentMetrics& counts);

/// The agent's face toward the core over one broker connection. Task replies
/// come to one subscription held for the connection's life (a wildcard inbox,
/// one reply subject per request), so that a reply the core sends after the
/// request's time-out is still taken: it waits in the link until
/// takeLateTasks. The NATS client's thread only queues replies (and, with a
/// spool, writes each to disk first); everything else runs on the caller's
/// thread.
class CoreLink {
 public:
  /// Listens for task replies on `nc`, which must outlive the link (or the
  /// next attach). With `spool`, every late reply is kept there as it comes.
  explicit CoreLink(natsConnection* nc, std::shared_ptr<LateReplySpool> spool = nullptr);
  ~CoreLink();
  CoreLink(const CoreLink&) = delete;
  CoreLink& operator=(const CoreLink&) = delete;

  /// Moves the link to `nc`, a connection opened in place of a closed one.
  void attach(natsConnection* nc);

  /// Asks the core for the next recording to transcribe. Returns the reply
  /// when its status is 1; a `vek::Error` with that status otherwise; or the
  /// request's or the decoder's error. An undecodable reply is also written
  /// raw, as one line, to standard output.
  std::expected<NatsResponse<TranscriptionTask>, TaskError> receiveTranscriptionTask(
      logging::Logger& logger, std::chrono::milliseconds timeout = kTaskRequestTimeout);

  /// Hands the finished transcription of the recording `externalId` to the
  /// core; `rawTranscription` is the STT service's JSON value, already
  /// validated (empty for none). Any reply is success.
  sys::Result<void> handOver(std::string_view externalId, std::string_view rawTranscription,
                             std::chrono::milliseconds timeout = kHandOverTimeout);

  /// Readable while task replies that came after their request's time-out
  /// wait to be taken.
  int lateReplyFd() const;

  /// The tasks among the late replies, in arrival order, each judged by
  /// judgeLateReply, and the spool files of all the replies taken. A reply
  /// the spool could not keep is an ERROR with the failing step's text; its
  /// task is taken all the same. Spool writes are counted in `counts` as
  /// state file writes.
  LateTasks takeLateTasks(logging::Logger& logger, metrics::AgentMetrics& counts);

  /// Stops listening for task replies, as the agent stops: the replies the
  /// broker sent before still join the late ones (the subscription is
  /// drained, for at most `bound`), so that takeLateTasks finds them; later
  /// ones reach nobody.
  void stopListening(std::chrono::milliseconds bound);

  struct Inbox;

 private:
  void subscribe();

  natsConnection* nc_;
  std::shared_ptr<Inbox> inbox_;
  natsSubscription* sub_ = nullptr;
};

}  // namespace agent
