#pragma once

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace support {

/// Stands in for the core service: a NATS client that answers requests on the
/// subjects it serves with scripted bytes and records every payload it gets.
/// Tests name the subjects by the agent's own constants (cmd/agent/core_rpc.h).
/// A request is answered with, in this order of preference: the next one-shot
/// reply queued for its subject, the default reply of its subject, or nothing
/// (the requester times out). A reply of std::nullopt also means no answer.
/// The connection reconnects on its own, so the broker may be restarted.
class FakeCore {
 public:
  /// Connects to `natsUrl`; throws when it cannot.
  explicit FakeCore(const std::string& natsUrl);
  ~FakeCore();
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  /// Starts serving `subject` (nothing happens if it is served already). On
  /// return the broker knows the subscription.
  void subscribe(std::string_view subject);
  /// Stops serving `subject`, so that a requester gets "no responders". On
  /// return no handler for it runs any more and the broker knows. Not to be
  /// called from inside a reply.
  void unsubscribe(std::string_view subject);

  /// Sets the default reply of `subject` and serves it.
  void setReply(std::string_view subject, std::optional<std::string> reply);
  /// Queues a one-shot reply for `subject`, used before the default one, and
  /// serves it. A reply with a `delay` is sent that long after its request
  /// came, when the requester may have given up waiting.
  void queueReply(std::string_view subject, std::optional<std::string> reply,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  /// The payloads received on `subject`, raw, in order of arrival.
  std::vector<std::string> requests(std::string_view subject) const;
  /// Waits until `subject` has received at least `count` requests in all.
  bool waitForRequests(std::string_view subject, std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Subscription {
    FakeCore* owner = nullptr;
    std::string subject;
    natsSubscription* sub = nullptr;
    bool complete = false;  ///< the handler has returned for the last time
  };

  static void onMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
  static void onComplete(void* closure);
  void handle(natsConnection* nc, natsMsg* msg, const std::string& subject);
  /// False when the handler has not finished within ten seconds.
  bool waitComplete(Subscription& subscription);

  /// Publishes each delayed reply when it falls due, until `stopping_`.
  void sendDelayed();

  natsOptions* options_ = nullptr;
  natsConnection* nc_ = nullptr;
  std::map<std::string, std::unique_ptr<Subscription>, std::less<>>
      subscriptions_;  ///< touched by the owning thread only

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::vector<std::string>, std::less<>> received_;
  std::map<std::string, std::optional<std::string>, std::less<>> defaults_;
  struct Queued {
    std::optional<std::string> reply;
    std::chrono::milliseconds delay;
  };
  std::map<std::string, std::deque<Queued>, std::less<>> queued_;
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    std::string replySubject;
    std::string reply;
  };
  std::vector<Delayed> delayed_;
  bool stopping_ = false;
  std::thread delayer_;
};

}  // namespace support
