#include <curl/curl.h>
#include <nats/nats.h>

#include "cmd/agent/agent.h"

int main(int argc, char** argv) {
  // libcurl's global set-up is not thread-safe and must come before any
  // handle exists, so it is done here, once, while the process has one thread.
  // The NATS client sets itself up on first use and is released by nats_Close.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = agent::runAgent(argc, argv);
  nats_Close();
  curl_global_cleanup();
  return status;
}
