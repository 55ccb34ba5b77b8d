#include "tests/support/reply_forger.h"

#include <stdexcept>

namespace support {

ReplyForger::ReplyForger(const std::string& url, const std::string& subject) {
  if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK) throw std::runtime_error("forger cannot connect");
  if (natsConnection_SubscribeSync(&sub_, nc_, subject.c_str()) != NATS_OK) {
    natsConnection_Destroy(nc_);
    throw std::runtime_error("forger has no subscription");
  }
  (void)natsConnection_Flush(nc_);
}

ReplyForger::~ReplyForger() {
  natsSubscription_Destroy(sub_);
  natsConnection_Destroy(nc_);
}

std::optional<ReplyForger::Seen> ReplyForger::next(std::chrono::milliseconds timeout) {
  natsMsg* msg = nullptr;
  if (natsSubscription_NextMsg(&msg, sub_, timeout.count()) != NATS_OK) return std::nullopt;
  const char* replyTo = natsMsg_GetReply(msg);
  Seen seen{natsMsg_GetSubject(msg), replyTo == nullptr ? "" : replyTo};
  natsMsg_Destroy(msg);
  return seen;
}

std::string ReplyForger::nextReplySubject() {
  auto seen = next();
  return seen ? seen->subject : "";
}

std::vector<std::string> ReplyForger::takeSeen() {
  (void)natsConnection_Flush(nc_);
  int count = 0;
  (void)natsSubscription_GetPending(sub_, &count, nullptr);
  std::vector<std::string> subjects;
  for (; count > 0; --count) {
    if (auto seen = next()) subjects.push_back(seen->subject);
  }
  return subjects;
}

void ReplyForger::publish(const std::string& subject, const std::string& data) {
  (void)natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size()));
  (void)natsConnection_Flush(nc_);
}

std::string ReplyForger::lastError() const {
  const char* text = nullptr;
  if (natsConnection_GetLastError(nc_, &text) == NATS_OK || text == nullptr) return "";
  return text;
}

}  // namespace support
