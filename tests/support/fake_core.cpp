/*
 * Answers NATS requests with scripted replies, sharing its state under mutex_ between the owner's
 * thread, the library's callbacks and one delayer thread. A message goes from onMessage to handle,
 * which records the payload, picks the reply and either publishes it or parks it in delayed_ for
 * sendDelayed. Request counters, completion waits and the delayer all sleep on changed_, hence
 * notify_all throughout. NATS holds a raw pointer to each Subscription, so that object has to
 * outlive its last callback, which onComplete reports.
 */
#include "tests/support/fake_core.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace support {
namespace {

void check(natsStatus status, const std::string& what) {
  if (status != NATS_OK) throw std::runtime_error("fake core: " + what + ": " + natsStatus_GetText(status));
}

}  // namespace

FakeCore::FakeCore(const std::string& natsUrl) {
  check(natsOptions_Create(&options_), "options");
  check(natsOptions_SetURL(options_, natsUrl.c_str()), "url");
  // -1 lifts the limit on attempts, so a broker that stays down for long is still found again.
  check(natsOptions_SetMaxReconnect(options_, -1), "max reconnect");
  check(natsOptions_SetReconnectWait(options_, 100), "reconnect wait");
  natsStatus status = natsConnection_Connect(&nc_, options_);
  if (status != NATS_OK) {
    natsOptions_Destroy(options_);
    check(status, "connect to " + natsUrl);
  }
}

FakeCore::~FakeCore() {
  {
    // Set under the lock, so the delayer cannot miss it between its test and its wait. It is
    // joined before the connection closes because it publishes on nc_; replies not yet due are
    // dropped.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (delayer_.joinable()) delayer_.join();
  // Closing the connection closes every subscription; their handlers may still
  // be running, so wait for each to finish before the state they use goes.
  natsConnection_Close(nc_);
  for (auto& [subject, subscription] : subscriptions_) {
    // A handler still running after ten seconds would touch freed memory;
    // leaking its subscription is the lesser harm.
    if (waitComplete(*subscription)) natsSubscription_Destroy(subscription->sub);
  }
  natsConnection_Destroy(nc_);
  natsOptions_Destroy(options_);
}

void FakeCore::subscribe(std::string_view name) {
  if (subscriptions_.contains(name)) return;
  const std::string subject(name);
  // Held by pointer so that its address, handed to NATS as the closure, stays the same when
  // ownership moves into the map.
  auto subscription = std::make_unique<Subscription>();
  subscription->owner = this;
  subscription->subject = subject;
  check(natsConnection_Subscribe(&subscription->sub, nc_, subject.c_str(), &FakeCore::onMessage, subscription.get()),
        "subscribe " + subject);
  natsStatus status = natsSubscription_SetOnCompleteCB(subscription->sub, &FakeCore::onComplete, subscription.get());
  if (status != NATS_OK) {
    natsSubscription_Unsubscribe(subscription->sub);
    natsSubscription_Destroy(subscription->sub);
    check(status, "completion handler for " + subject);
  }
  subscriptions_.emplace(subject, std::move(subscription));
  // The flush waits for the broker's answer, so a request sent after this returns finds a
  // subscriber.
  check(natsConnection_Flush(nc_), "flush after subscribing " + subject);
}

void FakeCore::unsubscribe(std::string_view name) {
  auto it = subscriptions_.find(name);
  if (it == subscriptions_.end()) return;
  const std::string subject(name);
  std::unique_ptr<Subscription> subscription = std::move(it->second);
  subscriptions_.erase(it);
  check(natsSubscription_Unsubscribe(subscription->sub), "unsubscribe " + subject);
  // On a timeout the Subscription is leaked on purpose: the running handler still reads its
  // subject and owner.
  if (!waitComplete(*subscription)) {
    (void)subscription.release();
    throw std::runtime_error("fake core: handler for " + subject + " did not finish");
  }
  natsSubscription_Destroy(subscription->sub);
  check(natsConnection_Flush(nc_), "flush after unsubscribing " + subject);
}

void FakeCore::setReply(std::string_view subject, std::optional<std::string> reply) {
  {
    // Stored before subscribing, so even the first request finds its reply.
    std::lock_guard lock(mutex_);
    defaults_[std::string(subject)] = std::move(reply);
  }
  subscribe(subject);
}

void FakeCore::queueReply(std::string_view subject, std::optional<std::string> reply, std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(mutex_);
    queued_[std::string(subject)].push_back({std::move(reply), delay});
    // One thread serves all delayed replies and starts with the first of them.
    if (delay.count() > 0 && !delayer_.joinable()) delayer_ = std::thread([this] { sendDelayed(); });
  }
  subscribe(subject);
}

void FakeCore::sendDelayed() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (delayed_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // The earliest due reply: replies of different delays interleave.
    auto next = std::min_element(delayed_.begin(), delayed_.end(),
                                 [](const Delayed& a, const Delayed& b) { return a.due < b.due; });
    // A copy: the vector may grow, and move its elements, during the wait.
    const std::chrono::steady_clock::time_point dueAt = next->due;
    if (std::chrono::steady_clock::now() < dueAt) {
      // Any notification ends this wait early and the loop chooses again: while a reply due in 500
      // ms is awaited, one due in 50 ms may arrive and must go first.
      changed_.wait_until(lock, dueAt);
      continue;
    }
    // Taken out before unlocking, since handle may grow the vector and invalidate next.
    Delayed due = std::move(*next);
    delayed_.erase(next);
    lock.unlock();
    natsConnection_Publish(nc_, due.replySubject.c_str(), due.reply.data(), static_cast<int>(due.reply.size()));
    lock.lock();
  }
}

std::vector<std::string> FakeCore::requests(std::string_view subject) const {
  std::lock_guard lock(mutex_);
  auto it = received_.find(subject);
  return it == received_.end() ? std::vector<std::string>{} : it->second;
}

bool FakeCore::waitForRequests(std::string_view subject, std::size_t count, std::chrono::milliseconds timeout) const {
  // handle counts a request before it publishes the answer, so the requester may still be waiting
  // when this returns true.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    auto it = received_.find(subject);
    return it != received_.end() && it->second.size() >= count;
  });
}

void FakeCore::onMessage(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* subscription = static_cast<Subscription*>(closure);
  subscription->owner->handle(nc, msg, subscription->subject);
  natsMsg_Destroy(msg);
}

void FakeCore::onComplete(void* closure) {
  auto* subscription = static_cast<Subscription*>(closure);
  // Read before complete is set: from then on the waiting thread may free the subscription.
  FakeCore* owner = subscription->owner;
  {
    std::lock_guard lock(owner->mutex_);
    subscription->complete = true;
  }
  owner->changed_.notify_all();
}

bool FakeCore::waitComplete(Subscription& subscription) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return subscription.complete; });
}

void FakeCore::handle(natsConnection* nc, natsMsg* msg, const std::string& subject) {
  const char* data = natsMsg_GetData(msg);
  std::string payload(data == nullptr ? "" : data, static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  std::optional<std::string> reply;
  std::chrono::milliseconds delay{0};
  const char* replySubject = natsMsg_GetReply(msg);
  {
    std::lock_guard lock(mutex_);
    received_[subject].push_back(std::move(payload));
    // A queued std::nullopt is used up like any other entry and does not fall back to the default.
    // With A and std::nullopt queued and D as default, three requests get A, silence and D.
    if (auto q = queued_.find(subject); q != queued_.end() && !q->second.empty()) {
      reply = std::move(q->second.front().reply);
      delay = q->second.front().delay;
      q->second.pop_front();
    } else if (auto d = defaults_.find(subject); d != defaults_.end()) {
      reply = d->second;
    }
    // Clearing reply keeps the publish below from answering at once; the notification in between
    // lets the delayer see the new entry.
    if (delay.count() > 0) {
      if (reply && replySubject != nullptr) {
        delayed_.push_back({std::chrono::steady_clock::now() + delay, replySubject, std::move(*reply)});
      }
      reply.reset();
    }
  }
  changed_.notify_all();
  // A message without a reply subject is recorded but cannot be answered. Publishing happens
  // outside the lock, so other handlers are not held up.
  if (reply && replySubject != nullptr) {
    natsConnection_Publish(nc, replySubject, reply->data(), static_cast<int>(reply->size()));
  }
}

}  // namespace support
