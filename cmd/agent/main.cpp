#include <curl/curl.h>

#include <csignal>

#include "cmd/agent/agent.h"

int main(int argc, char** argv) {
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
