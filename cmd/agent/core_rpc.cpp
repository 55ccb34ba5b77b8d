#include "cmd/agent/core_rpc.h"

#include <fmt/format.h>
#include <unistd.h>

#include <string>

#include "cmd/agent/nats_connection.h"
#include "internal/sys/write_all.h"

namespace agent {
namespace {

/// Writes `text` and a line feed to standard output in one piece.
void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)sys::writeAll(STDOUT_FILENO, line);
}

}  // namespace

sys::Result<std::string> natsRequest(natsConnection* nc, std::string_view subject, std::string_view payload,
                                     std::chrono::milliseconds timeout) {
  // While the client reconnects, a request would be buffered and then wait out
  // its whole time-out; a backlog of hand-overs would hold the cycle (and a
  // stop signal) for minutes. Fail at once instead; the work stays where it is.
  if (natsConnection_Status(nc) == NATS_CONN_STATUS_RECONNECTING) {
    return sys::fail("nats: connection to the broker is down, reconnecting");
  }
  std::string subj(subject);
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, nc, subj.c_str(), payload.data(), static_cast<int>(payload.size()),
                                        timeout.count());
  if (s != NATS_OK) return sys::fail(natsErrorText(s));
  std::string data(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return data;
}

std::expected<NatsResponse<TranscriptionTask>, TaskError> receiveTranscriptionTask(logging::Logger& logger,
                                                                                   natsConnection* nc,
                                                                                   std::chrono::milliseconds timeout) {
  const std::string payload = encodeNatsPayload(NatsPayload{});
  logger.debug(fmt::format("Sending {}", payload));

  auto reply = natsRequest(nc, kTaskSubject, payload, timeout);
  if (!reply) return std::unexpected(TaskError(reply.error()));

  auto response = decodeTaskReply(*reply);
  if (!response) {
    printLine(*reply);
    return std::unexpected(TaskError(response.error()));
  }
  if (response->Status != 1) return std::unexpected(TaskError(vek::Error{response->Status, ""}));
  return *response;
}

sys::Result<void> handOverTranscription(natsConnection* nc, std::string_view payload,
                                        std::chrono::milliseconds timeout) {
  auto reply = natsRequest(nc, kHandOverSubject, payload, timeout);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace agent
