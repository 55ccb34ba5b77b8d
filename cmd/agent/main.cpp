#include <curl/curl.h>
#include <fcntl.h>

#include <cerrno>
#include <csignal>

#include "cmd/agent/agent.h"

namespace {

/// Opens /dev/null on each of standard input, output and error that the
/// process started without. Left closed, the first descriptor the agent
/// opens would take its number, and the records meant for standard error
/// would go into a lock file or onto the broker's connection. open() returns
/// the lowest free number, so going through them in order fills each gap.
/// False when one of them could be neither found open nor filled.
bool fillClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened == fd) continue;
    if (opened >= 0) ::close(opened);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, before anything (a library's set-up included) opens a file.
  // Without /dev/null there is no safe place for the records: the agent ends
  // with status 1, having written nothing.
  if (!fillClosedStandardDescriptors()) return 1;
  // A record written to a standard error nobody reads any more must not end
  // the agent: the write fails with EPIPE instead, and the agent goes on.
  // Setting a disposition for a valid signal cannot fail.
  (void)std::signal(SIGPIPE, SIG_IGN);
  // libcurl's global set-up is not thread-safe and must come before any
  // handle exists, so it is done here, once, while the process has one thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = agent::runAgent(argc, argv);
  curl_global_cleanup();
  // No nats_Close(): once the NATS client has set up TLS, its library
  // clean-up frees OpenSSL's table of compression methods without forgetting
  // it, and OpenSSL's own clean-up at exit frees it again and crashes. The
  // connection is closed by now; what the library holds goes with the process.
  return status;
}
