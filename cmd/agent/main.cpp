#include <curl/curl.h>
#include <nats/nats.h>

#include "cmd/agent/agent.h"

int main(int argc, char** argv) {
  // Both libraries want their global set-up done once, before other threads.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = agent::runAgent(argc, argv);
  nats_Close();
  curl_global_cleanup();
  return status;
}
