#include "cmd/agent/core_rpc.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "cmd/agent/nats_connection.h"
#include "internal/sys/random_hex.h"
#include "internal/text/ascii.h"
#include "internal/vek/vek_error.h"

namespace agent {
namespace {

/// The most requests whose reply may still come late. Older ones are
/// forgotten: their replies are dropped like any unasked-for reply.
constexpr std::size_t kOpenRequests = 1024;
/// The most subjects of earlier lives taken; any further reply to one is
/// dropped, so that each is taken at most once.
constexpr std::size_t kEarlierSubjects = 1024;
constexpr std::string_view kInboxStart = "_INBOX.";
/// The random bytes of a kept inbox's prefix and of a life token.
constexpr std::size_t kInboxBytes = 16;
constexpr std::size_t kLifeBytes = 8;

bool isLowerHex(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

sys::Result<std::string> newInboxPrefix() {
  auto random = sys::randomHex(kInboxBytes);
  if (!random) return std::unexpected(std::move(random.error()));
  return fmt::format("{}{}", kInboxStart, *random);
}

bool isInboxPrefix(std::string_view prefix) {
  return prefix.starts_with(kInboxStart) && isLowerHex(prefix.substr(kInboxStart.size()), 2 * kInboxBytes);
}

/// Where the NATS client's thread leaves task replies: the one awaited by a
/// request, or a late one, handed to the hook. Shared with the client's
/// callback, which may outlive the link by one delivery.
struct CoreLink::Inbox {
  /// This life's "_INBOX.<unique>." or "<kept prefix>.<life>."; a request's
  /// reply subject adds its number.
  std::string prefix;
  /// With a kept inbox, "<kept prefix>.", under which the subjects of every
  /// life lie; empty without one.
  std::string kept;
  /// Until when a reply on an earlier life's subject is taken.
  std::chrono::steady_clock::time_point earlierUntil;
  /// The earlier lives' subjects that had their reply.
  std::set<std::string, std::less<>> earlierTaken;
  logging::Logger* logger = nullptr;
  LateReplyHook onLate;
  std::mutex mutex;
  std::condition_variable answered;
  std::uint64_t issued = 0;   ///< the number of the last request sent
  std::uint64_t awaited = 0;  ///< the request waited for now; 0 for none
  /// The requests sent whose reply has not come yet: each takes one.
  std::set<std::uint64_t> open;
  std::optional<std::string> answer;
  bool noResponders = false;
};

namespace {

/// The error of a request that failed with `s`; `fromCall` false for a
/// status the link judged itself, which has no detail in the client.
CoreError requestError(natsStatus s, bool fromCall = true) {
  CoreErrorKind kind = CoreErrorKind::Failed;
  switch (s) {
    case NATS_TIMEOUT:
      kind = CoreErrorKind::TimedOut;
      break;
    case NATS_NO_RESPONDERS:
      kind = CoreErrorKind::NoResponders;
      break;
    case NATS_CONNECTION_CLOSED:
      kind = CoreErrorKind::Down;
      break;
    default:
      break;
  }
  return {.kind = kind, .text = fromCall ? natsErrorText(s) : std::string(natsStatus_GetText(s))};
}

/// While the client reconnects, a request would be buffered and then wait out
/// its whole time-out; a backlog of hand-overs would hold the cycle (and a
/// stop signal) for minutes. Fail at once instead; the work stays where it is.
std::optional<CoreError> downError(natsConnection* nc) {
  if (natsConnection_Status(nc) != NATS_CONN_STATUS_RECONNECTING) return std::nullopt;
  return CoreError{.kind = CoreErrorKind::Down, .text = "nats: connection to the broker is down, reconnecting"};
}

/// The number a reply subject ends in, written as the link writes it (no
/// leading zero), or 0 when it is none of the inbox's.
std::uint64_t requestNumber(std::string_view subject, std::string_view prefix) {
  if (!subject.starts_with(prefix)) return 0;
  subject.remove_prefix(prefix.size());
  return subject.starts_with('0') ? 0 : text::decimalNumber(subject);
}

/// Whether `subject` is a reply subject under the kept inbox `kept`
/// ("<prefix>."), written as a link writes one: a life token of 16
/// lower-case hex digits, then a request number without a leading zero. One
/// of this life's passes only when requestNumber reads its number, so a
/// subject that passes here and not there is another life's.
bool isKeptInboxSubject(std::string_view subject, std::string_view kept) {
  if (kept.empty() || !subject.starts_with(kept)) return false;
  subject.remove_prefix(kept.size());
  const auto dot = subject.find('.');
  if (dot == std::string_view::npos || !isLowerHex(subject.substr(0, dot), 2 * kLifeBytes)) return false;
  const std::string_view number = subject.substr(dot + 1);
  return !number.starts_with('0') && text::decimalNumber(number) != 0;
}

/// Whether the reply on `subject`, of an earlier life, is taken: the first on
/// it, before the deadline, while there is room to remember it.
bool takeEarlier(CoreLink::Inbox& inbox, const std::string& subject) {
  if (std::chrono::steady_clock::now() >= inbox.earlierUntil) return false;
  if (inbox.earlierTaken.size() >= kEarlierSubjects) return false;
  return inbox.earlierTaken.insert(subject).second;
}

void onReply(natsConnection* /*nc*/, natsSubscription* /*sub*/, natsMsg* msg, void* closure) {
  auto& inbox = **static_cast<std::shared_ptr<CoreLink::Inbox>*>(closure);
  const bool noResponders = natsMsg_IsNoResponders(msg);
  const std::string subject = natsMsg_GetSubject(msg);
  std::string data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  const std::uint64_t number = requestNumber(subject, inbox.prefix);
  std::unique_lock lock(inbox.mutex);
  // The core's answer to a request an earlier run sent: a late reply, which
  // no one else is left to take. "No responders" is never one.
  if (number == 0 && !noResponders && isKeptInboxSubject(subject, inbox.kept) && takeEarlier(inbox, subject)) {
    lock.unlock();
    if (inbox.onLate) inbox.onLate(std::move(data));
    return;
  }
  if (number == 0 || inbox.open.erase(number) == 0) {
    lock.unlock();
    // Whoever may publish on the reply subjects can send these: the core's
    // answer was taken already, or no request of this link used the subject.
    if (!noResponders) inbox.logger->debug("Reply to an answered task request ignored", {{"subject", subject}});
    return;
  }
  if (number == inbox.awaited) {
    if (noResponders) {
      inbox.noResponders = true;
    } else {
      inbox.answer = std::move(data);
    }
    inbox.answered.notify_all();
    return;
  }
  lock.unlock();
  // The broker's "no responders" comes at once, never late: nothing was sent.
  if (noResponders || !inbox.onLate) return;
  inbox.onLate(std::move(data));
}

void onComplete(void* closure) { delete static_cast<std::shared_ptr<CoreLink::Inbox>*>(closure); }

/// Sends a request on `nc` through the client's own request call and returns
/// the first reply's data.
std::expected<std::string, CoreError> request(natsConnection* nc, std::string_view subject, std::string_view payload,
                                              std::chrono::milliseconds timeout) {
  if (auto down = downError(nc)) return std::unexpected(*down);
  const std::string subj(subject);
  natsMsg* reply = nullptr;
  const natsStatus s = natsConnection_Request(&reply, nc, subj.c_str(), payload.data(),
                                              static_cast<int>(payload.size()), timeout.count());
  if (s != NATS_OK) return std::unexpected(requestError(s));
  std::string data(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return data;
}

}  // namespace

CoreLink::CoreLink(natsConnection* nc, logging::Logger& logger, LateReplyHook onLateReply, const ReplyInbox& inbox)
    : nc_(nc), inbox_(std::make_shared<Inbox>()) {
  inbox_->logger = &logger;
  inbox_->onLate = std::move(onLateReply);
  if (!inbox.prefix.empty()) {
    // The life token tells this run's requests from an earlier run's.
    auto life = [&]() -> sys::Result<std::string> {
      if (!isInboxPrefix(inbox.prefix)) {
        return sys::fail(fmt::format("inbox {} is not _INBOX. and 32 hex digits", inbox.prefix));
      }
      return sys::randomHex(kLifeBytes);
    }();
    if (life) {
      inbox_->kept = fmt::format("{}.", inbox.prefix);
      inbox_->prefix = fmt::format("{}{}.", inbox_->kept, *life);
      inbox_->earlierUntil = inbox.earlierLivesUntil;
    } else {
      logger.warn("Replies to an earlier run's task requests not taken", {{"error", life.error().text}});
    }
  }
  if (inbox_->prefix.empty()) {
    natsInbox* unique = nullptr;
    if (natsInbox_Create(&unique) == NATS_OK) {
      inbox_->prefix = fmt::format("{}.", unique);
      natsInbox_Destroy(unique);
    }
  }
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
  // With a kept inbox, every life's subjects: "<prefix>.<life>.<n>".
  const std::string wildcard = inbox_->kept.empty() ? inbox_->prefix + "*" : inbox_->kept + "*.*";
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

std::expected<TranscriptionTask, CoreError> CoreLink::receiveTranscriptionTask(logging::Logger& logger,
                                                                               std::chrono::milliseconds timeout) {
  const std::string payload = encodeNatsPayload(NatsPayload{});
  logger.debug(fmt::format("Sending {}", payload));

  auto reply = [&]() -> std::expected<std::string, CoreError> {
    // No listening inbox (it could not be set up on this connection): the
    // client's own request, whose late replies are lost.
    if (sub_ == nullptr) return request(nc_, kTaskSubject, payload, timeout);
    if (auto down = downError(nc_)) return std::unexpected(*down);
    std::unique_lock lock(inbox_->mutex);
    const std::uint64_t number = ++inbox_->issued;
    inbox_->awaited = number;
    inbox_->open.insert(number);
    if (inbox_->open.size() > kOpenRequests) inbox_->open.erase(inbox_->open.begin());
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
    } else {
      inbox_->open.erase(number);
    }
    inbox_->awaited = 0;
    if (s != NATS_OK) return std::unexpected(requestError(s));
    if (inbox_->noResponders) return std::unexpected(requestError(NATS_NO_RESPONDERS, false));
    if (!inbox_->answer) return std::unexpected(requestError(NATS_TIMEOUT, false));
    return std::move(*inbox_->answer);
  }();
  if (!reply) return std::unexpected(std::move(reply.error()));

  auto response = decodeTaskReply(*reply);
  if (!response) {
    return std::unexpected(CoreError{
        .kind = CoreErrorKind::Undecodable, .text = std::move(response.error().text), .reply = std::move(*reply)});
  }
  if (response->Status != 1) {
    const vek::Error refusal{response->Status, ""};
    return std::unexpected(
        CoreError{.kind = refusal.Code == vek::kNoMoreRecordings ? CoreErrorKind::NoneLeft : CoreErrorKind::Refused,
                  .text = refusal.text(),
                  .code = refusal.Code});
  }
  return std::move(response->Data);
}

std::expected<void, CoreError> CoreLink::handOver(std::string_view externalId, std::string_view rawTranscription,
                                                  std::chrono::milliseconds timeout) {
  auto reply = request(nc_, kHandOverSubject, encodeHandOverPayload(externalId, rawTranscription), timeout);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace agent
