#pragma once

namespace agent {

/// The program: reads the configuration, connects to the broker and polls
/// until a stop signal. Returns the exit status: 0 for every end it
/// describes in the log, 1 only for an unexpected failure.
int runAgent(int argc, char** argv);

}  // namespace agent
