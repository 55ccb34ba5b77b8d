#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/agent/core_records.h"
#include "internal/log/logger.h"
#include "internal/sys/error.h"

namespace agent {

inline constexpr std::string_view kTaskSubject = "rpc.vek.recording.retrieve_transcription_task";
inline constexpr std::string_view kHandOverSubject = "rpc.vek.recording.set_recording_transcription";
inline constexpr std::chrono::seconds kTaskRequestTimeout{5};
inline constexpr std::chrono::seconds kHandOverTimeout{10};
/// How long a stopping agent waits for the task replies already on their way.
inline constexpr std::chrono::seconds kLateReplyDrain{1};
/// How long after it starts listening an agent takes the replies to the task
/// requests an earlier run of it sent (`ReplyInbox::earlierLivesUntil`).
inline constexpr std::chrono::minutes kEarlierRunReplies{2};

/// What a call to the core came to when it brought nothing to use.
enum class CoreErrorKind {
  /// The core has no recording waiting for a transcription (its code -8).
  NoneLeft,
  /// The core answered with another code than success.
  Refused,
  /// Nobody answered in time.
  TimedOut,
  /// Nobody listens on the subject.
  NoResponders,
  /// The connection is closed, or down and reconnecting: nothing was sent.
  Down,
  /// A reply came, but it is not a reply of the core's form.
  Undecodable,
  /// The request could not be sent for another reason.
  Failed,
};

/// A failed call to the core, fit for the log.
struct CoreError {
  CoreErrorKind kind = CoreErrorKind::Failed;
  /// For NoneLeft and Refused the core's error as "<code>: <message>"
  /// (`vek::Error::text`); otherwise the NATS client's or the decoder's text.
  std::string text;
  /// For NoneLeft and Refused: the core's code.
  std::int64_t code = 0;
  /// For Undecodable: the reply as it came.
  std::string reply;
};

/// Called on the NATS client's thread with a task reply that came after its
/// request's time-out. It must not block for long and must be safe to call
/// beside the caller's thread.
using LateReplyHook = std::function<void(std::string reply)>;

/// An inbox kept across the agent's runs, so that the core's reply to a task
/// request survives the process that sent it.
struct ReplyInbox {
  /// "_INBOX." and 32 hex digits (`newInboxPrefix`), the same in every run;
  /// empty: each link takes a fresh inbox of its own, as the NATS client
  /// makes them.
  std::string prefix;
  /// Until when a reply to a request of an earlier run (a subject under
  /// `prefix` of another life token) is taken; later ones are dropped.
  std::chrono::steady_clock::time_point earlierLivesUntil;
};

/// A new inbox prefix for `ReplyInbox::prefix`: "_INBOX." and 128 bits from
/// the kernel's random source as 32 lower-case hex digits. Fails only when
/// that source does (the error names getrandom).
sys::Result<std::string> newInboxPrefix();

/// Whether `prefix` has the form newInboxPrefix writes.
bool isInboxPrefix(std::string_view prefix);

/// The agent's face toward the core over one broker connection; it judges
/// the core's replies itself. Task replies come to one subscription held for
/// the connection's life (a wildcard inbox, one reply subject per request),
/// so that a reply the core sends after the request's time-out still reaches
/// the late-reply hook. Each reply subject takes one reply: the first, on
/// time or late; any later one on it, and one on a subject no request used,
/// is dropped. Everything but the hook runs on the caller's thread.
///
/// With a kept inbox (`ReplyInbox`) the reply subjects are
/// "<prefix>.<life>.<n>", `life` 16 hex digits drawn anew for each link (so
/// for each run of the agent) and kept across attach, and the link listens
/// on "<prefix>.*.*": a reply on a subject of another life, the core's late
/// answer to a run killed before it came, goes to the late-reply hook too,
/// each subject once (at most 1024 of them) and only until
/// `earlierLivesUntil`. The broker's "no responders" is never passed on.
class CoreLink {
 public:
  /// Listens for task replies on `nc`, which must outlive the link (or the
  /// next attach). Late replies go to `onLateReply`; without it they are
  /// dropped. `logger` notes the replies dropped (DEBUG). A kept `inbox` that
  /// cannot be used (not of newInboxPrefix's form, or no life token drawn)
  /// is a WARN "Replies to an earlier run's task requests not taken"
  /// (`error`), and the link then takes a fresh inbox as without one.
  CoreLink(natsConnection* nc, logging::Logger& logger, LateReplyHook onLateReply = {}, const ReplyInbox& inbox = {});
  ~CoreLink();
  CoreLink(const CoreLink&) = delete;
  CoreLink& operator=(const CoreLink&) = delete;

  /// Moves the link to `nc`, a connection opened in place of a closed one.
  void attach(natsConnection* nc);

  /// Asks the core for the next recording to transcribe: the task of a reply
  /// with status 1, or why there is none.
  std::expected<TranscriptionTask, CoreError> receiveTranscriptionTask(
      logging::Logger& logger, std::chrono::milliseconds timeout = kTaskRequestTimeout);

  /// Hands the finished transcription of the recording `externalId` to the
  /// core; `rawTranscription` is the STT service's JSON value, already
  /// validated (empty for none). Any reply is success.
  std::expected<void, CoreError> handOver(std::string_view externalId, std::string_view rawTranscription,
                                          std::chrono::milliseconds timeout = kHandOverTimeout);

  /// Stops listening for task replies, as the agent stops: the replies the
  /// broker sent before still reach the hook (the subscription is drained,
  /// for at most `bound`); later ones reach nobody.
  void stopListening(std::chrono::milliseconds bound);

  struct Inbox;

 private:
  void subscribe();

  natsConnection* nc_;
  std::shared_ptr<Inbox> inbox_;
  natsSubscription* sub_ = nullptr;
};

}  // namespace agent
