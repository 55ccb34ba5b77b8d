#pragma once

#include <nats/nats.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace support {

/// Another client on the broker, reading and publishing on the agent's reply
/// subjects as far as the broker lets it: it sees the core's replies and
/// answers again in the core's name. `url` may name a user and password
/// (nats://user:password@host:port).
class ReplyForger {
 public:
  /// Connects and subscribes to `subject`; on return the broker has answered
  /// the subscription, refused or not. Throws when it cannot connect.
  explicit ReplyForger(const std::string& url, const std::string& subject = "_INBOX.>");
  ~ReplyForger();
  ReplyForger(const ReplyForger&) = delete;
  ReplyForger& operator=(const ReplyForger&) = delete;

  struct Seen {
    std::string subject;
    std::string replyTo;
  };
  /// The next message seen; none when nothing came within `timeout`.
  std::optional<Seen> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// The subject of the next reply seen on the inboxes; empty when none came.
  std::string nextReplySubject();
  /// The subjects of the messages seen and not taken yet, once everything
  /// the broker sent before a round trip has come; takes them.
  std::vector<std::string> takeSeen();
  /// Publishes `data` on `subject` and waits for the broker's round trip.
  void publish(const std::string& subject, const std::string& data);
  /// The broker's last complaint about this client (a permissions
  /// violation), empty when none came.
  std::string lastError() const;

 private:
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

}  // namespace support
