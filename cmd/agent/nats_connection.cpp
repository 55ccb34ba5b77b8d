#include "cmd/agent/nats_connection.h"

#include "cmd/agent/ticker.h"

namespace agent {
namespace {

sys::Result<NatsConnection> attemptConnect(const std::string& url) {
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  natsConnection* nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return sys::fail(natsErrorText(s));
  return NatsConnection(nc);
}

}  // namespace

sys::Result<NatsConnection> connectNatsOnce(const std::string& url) { return attemptConnect(url); }

void NatsConnectionCloser::operator()(natsConnection* nc) const {
  natsConnection_Close(nc);
  natsConnection_Destroy(nc);
}

std::string natsErrorText(natsStatus status) {
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail == nullptr || *detail == '\0' || last != status) return natsStatus_GetText(status);
  // The client puts its source location in front, as in "(conn.c:2088): No
  // server available for connection"; an operator needs only the text.
  std::string_view text(detail);
  if (text.starts_with('(')) {
    if (auto end = text.find("): "); end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  return std::string(text);
}

sys::Result<NatsConnection> connectNats(logging::Logger& logger, StopQueue& sig, const std::string& url,
                                           std::chrono::nanoseconds retryPeriod,
                                           const std::function<void()>& afterAttempt) {
  Ticker retry(retryPeriod);
  for (;;) {
    auto nc = attemptConnect(url);
    if (nc) return nc;
    logger.error(nc.error().text);
    if (afterAttempt) afterAttempt();
    if (waitForTickOrStop(retry, sig) == Wake::Stop) return sys::fail(std::string(kInterrupted));
  }
}

}  // namespace agent
