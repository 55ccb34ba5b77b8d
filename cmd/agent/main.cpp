#include "cmd/agent/agent.h"

int main(int argc, char** argv) {
  agent::runAgent(argc, argv);
  return 0;
}
