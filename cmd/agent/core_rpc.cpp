#include "cmd/agent/core_rpc.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cmd/agent/nats_connection.h"
#include "internal/sys/unique_fd.h"
#include "internal/sys/write_all.h"
#include "internal/text/ascii.h"

namespace agent {

/// Where the NATS client's thread leaves task replies: the one awaited by a
/// request, or the late ones. Shared with the client's callback, which may
/// outlive the link by one delivery.
struct CoreLink::Inbox {
  std::string prefix;  ///< "_INBOX.<unique>."; a request's reply subject adds its number
  std::mutex mutex;
  std::condition_variable answered;
  std::uint64_t issued = 0;   ///< the number of the last request sent
  std::uint64_t awaited = 0;  ///< the request waited for now; 0 for none
  std::optional<std::string> answer;
  bool noResponders = false;
  /// A reply that came after its request's time-out, and where the spool
  /// kept it (or why it could not).
  struct Late {
    std::string reply;
    std::string file;
    std::optional<sys::Error> unkept;
  };
  std::deque<Late> late;
  sys::UniqueFd wake;                     ///< an eventfd, readable while `late` is not empty
  std::shared_ptr<LateReplySpool> spool;  ///< written on the client's thread only
};

namespace {

/// Writes `text` and a line feed to standard output in one piece.
void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)sys::writeAll(STDOUT_FILENO, line);
}

/// The error of a failed call that returned `s`; `fromCall` false for a
/// status the link judged itself, which has no detail in the client.
RequestError requestError(natsStatus s, bool fromCall = true) {
  using Kind = RequestError::Kind;
  Kind kind = Kind::Other;
  switch (s) {
    case NATS_TIMEOUT:
      kind = Kind::TimedOut;
      break;
    case NATS_NO_RESPONDERS:
      kind = Kind::NoResponders;
      break;
    case NATS_CONNECTION_CLOSED:
      kind = Kind::Closed;
      break;
    default:
      break;
  }
  return {kind, fromCall ? natsErrorText(s) : std::string(natsStatus_GetText(s))};
}

/// While the client reconnects, a request would be buffered and then wait out
/// its whole time-out; a backlog of hand-overs would hold the cycle (and a
/// stop signal) for minutes. Fail at once instead; the work stays where it is.
std::optional<RequestError> downError(natsConnection* nc) {
  if (natsConnection_Status(nc) != NATS_CONN_STATUS_RECONNECTING) return std::nullopt;
  return RequestError{RequestError::Kind::Down, "nats: connection to the broker is down, reconnecting"};
}

/// The number a reply subject ends in, or 0 when it is none of the inbox's.
std::uint64_t requestNumber(std::string_view subject, std::string_view prefix) {
  if (!subject.starts_with(prefix)) return 0;
  subject.remove_prefix(prefix.size());
  return text::decimalNumber(subject);
}

void onReply(natsConnection* /*nc*/, natsSubscription* /*sub*/, natsMsg* msg, void* closure) {
  auto& inbox = **static_cast<std::shared_ptr<CoreLink::Inbox>*>(closure);
  const bool noResponders = natsMsg_IsNoResponders(msg);
  std::string data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  const std::uint64_t number = requestNumber(natsMsg_GetSubject(msg), inbox.prefix);
  natsMsg_Destroy(msg);
  std::unique_lock lock(inbox.mutex);
  if (number == 0 || number > inbox.issued) return;
  if (number == inbox.awaited && !inbox.answer && !inbox.noResponders) {
    if (noResponders) {
      inbox.noResponders = true;
    } else {
      inbox.answer = std::move(data);
    }
    inbox.answered.notify_all();
    return;
  }
  // The broker's "no responders" comes at once, never late: nothing was sent.
  if (noResponders) return;
  CoreLink::Inbox::Late late{.reply = std::move(data)};
  if (inbox.spool) {
    // On disk before it is queued, without holding up a request's wait: a
    // SIGKILL before the agent takes it then does not lose the task.
    lock.unlock();
    auto kept = inbox.spool->keep(late.reply);
    lock.lock();
    if (kept) {
      late.file = std::move(*kept);
    } else {
      late.unkept = kept.error();
    }
  }
  inbox.late.push_back(std::move(late));
  if (inbox.wake) {
    const std::uint64_t one = 1;
    (void)::write(inbox.wake.get(), &one, sizeof one);
  }
}

void onComplete(void* closure) { delete static_cast<std::shared_ptr<CoreLink::Inbox>*>(closure); }

}  // namespace

std::expected<std::string, RequestError> natsRequest(natsConnection* nc, std::string_view subject,
                                                     std::string_view payload, std::chrono::milliseconds timeout) {
  if (auto down = downError(nc)) return std::unexpected(*down);
  std::string subj(subject);
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, nc, subj.c_str(), payload.data(), static_cast<int>(payload.size()),
                                        timeout.count());
  if (s != NATS_OK) return std::unexpected(requestError(s));
  std::string data(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return data;
}

CoreLink::CoreLink(natsConnection* nc, std::shared_ptr<LateReplySpool> spool)
    : nc_(nc), inbox_(std::make_shared<Inbox>()) {
  inbox_->spool = std::move(spool);
  natsInbox* unique = nullptr;
  if (natsInbox_Create(&unique) == NATS_OK) {
    inbox_->prefix = fmt::format("{}.", unique);
    natsInbox_Destroy(unique);
  }
  // Without a descriptor (none left, say) late replies are still taken at
  // the start of each cycle, only not while the agent waits.
  inbox_->wake = sys::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  subscribe();
}

CoreLink::~CoreLink() {
  if (sub_ != nullptr) {
    (void)natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
  }
}

void CoreLink::attach(natsConnection* nc) {
  if (sub_ != nullptr) natsSubscription_Destroy(sub_);
  sub_ = nullptr;
  nc_ = nc;
  subscribe();
}

void CoreLink::stopListening(std::chrono::milliseconds bound) {
  if (sub_ == nullptr) return;
  if (natsSubscription_Drain(sub_) == NATS_OK) {
    (void)natsSubscription_WaitForDrainCompletion(sub_, bound.count());
  } else {
    (void)natsSubscription_Unsubscribe(sub_);
  }
  natsSubscription_Destroy(sub_);
  sub_ = nullptr;
}

void CoreLink::subscribe() {
  if (nc_ == nullptr || inbox_->prefix.empty()) return;
  auto* closure = new std::shared_ptr<Inbox>(inbox_);
  const std::string wildcard = inbox_->prefix + "*";
  natsSubscription* sub = nullptr;
  if (natsConnection_Subscribe(&sub, nc_, wildcard.c_str(), &onReply, closure) != NATS_OK) {
    delete closure;
    return;
  }
  if (natsSubscription_SetOnCompleteCB(sub, &onComplete, closure) != NATS_OK) {
    // The closure must then live as long as the process: the callback may
    // still run.
  }
  sub_ = sub;
}

std::expected<NatsResponse<TranscriptionTask>, TaskError> CoreLink::receiveTranscriptionTask(
    logging::Logger& logger, std::chrono::milliseconds timeout) {
  const std::string payload = encodeNatsPayload(NatsPayload{});
  logger.debug(fmt::format("Sending {}", payload));

  auto reply = [&]() -> std::expected<std::string, RequestError> {
    if (auto down = downError(nc_)) return std::unexpected(*down);
    // No listening inbox (it could not be set up on this connection): the
    // client's own request, whose late replies are lost.
    if (sub_ == nullptr) return natsRequest(nc_, kTaskSubject, payload, timeout);
    std::unique_lock lock(inbox_->mutex);
    const std::uint64_t number = ++inbox_->issued;
    inbox_->awaited = number;
    inbox_->answer.reset();
    inbox_->noResponders = false;
    const std::string replyTo = fmt::format("{}{}", inbox_->prefix, number);
    const std::string subject(kTaskSubject);
    lock.unlock();
    const natsStatus s = natsConnection_PublishRequest(nc_, subject.c_str(), replyTo.c_str(), payload.data(),
                                                       static_cast<int>(payload.size()));
    lock.lock();
    if (s == NATS_OK) {
      inbox_->answered.wait_for(lock, timeout, [&] { return inbox_->answer || inbox_->noResponders; });
    }
    inbox_->awaited = 0;
    if (s != NATS_OK) return std::unexpected(requestError(s));
    if (inbox_->noResponders) return std::unexpected(requestError(NATS_NO_RESPONDERS, false));
    if (!inbox_->answer) return std::unexpected(requestError(NATS_TIMEOUT, false));
    return std::move(*inbox_->answer);
  }();
  if (!reply) return std::unexpected(TaskError(sys::Error{reply.error().text}));

  auto response = decodeTaskReply(*reply);
  if (!response) {
    printLine(*reply);
    return std::unexpected(TaskError(response.error()));
  }
  if (response->Status != 1) return std::unexpected(TaskError(vek::Error{response->Status, ""}));
  return *response;
}

sys::Result<void> CoreLink::handOver(std::string_view externalId, std::string_view rawTranscription,
                                     std::chrono::milliseconds timeout) {
  const std::string payload = encodeHandOverPayload(externalId, rawTranscription);
  auto reply = natsRequest(nc_, kHandOverSubject, payload, timeout);
  if (!reply) return sys::fail(reply.error().text);
  return {};
}

int CoreLink::lateReplyFd() const { return inbox_->wake.get(); }

std::optional<TranscriptionTask> judgeLateReply(std::string_view reply, logging::Logger& logger,
                                                metrics::AgentMetrics& counts) {
  auto response = decodeTaskReply(reply);
  if (response && response->Status == 1) {
    counts.lateTaskReplies.task.add();
    logger.info("Task answered late; holding it", {{"id", response->Data.Id}, {"file", response->Data.Filename}});
    return std::move(response->Data);
  }
  counts.lateTaskReplies.ignored.add();
  logger.debug("Late reply to a task request ignored", {{"reply", reply}});
  return std::nullopt;
}

LateTasks CoreLink::takeLateTasks(logging::Logger& logger, metrics::AgentMetrics& counts) {
  std::deque<Inbox::Late> late;
  {
    std::lock_guard lock(inbox_->mutex);
    late.swap(inbox_->late);
    if (inbox_->wake) {
      std::uint64_t count = 0;
      // NOLINTNEXTLINE(clang-analyzer-unix.BlockInCriticalSection): the eventfd is non-blocking.
      (void)::read(inbox_->wake.get(), &count, sizeof count);
    }
  }
  LateTasks taken;
  for (Inbox::Late& reply : late) {
    if (reply.unkept) {
      counts.stateFileWrites.failed.add();
      logger.error(reply.unkept->text);
    } else if (!reply.file.empty()) {
      counts.stateFileWrites.ok.add();
      taken.files.push_back(std::move(reply.file));
    }
    if (auto task = judgeLateReply(reply.reply, logger, counts)) taken.tasks.push_back(std::move(*task));
  }
  return taken;
}

}  // namespace agent
