#pragma once

namespace agent {

/// The program: reads the configuration, connects to the broker and polls
/// until a stop signal. Every end it describes is a normal one (exit status 0).
void runAgent(int argc, char** argv);

}  // namespace agent
