#pragma once

namespace agent {

/// The program: reads the configuration, connects to the broker and polls
/// until a stop signal. Returns the exit status: 2 for a command line it
/// cannot read (the usage on standard error); for --help and --version 0; for
/// --check and --check-config 0 when every check passed, else 1; otherwise 0
/// for every end the log describes (a stop, a configuration error, a poll that
/// cannot be formed) and 1 only for an unexpected failure (an exception).
/// With --strict-exit, a run that ends on a failure (every end but a stop by
/// signal) exits with 1.
int runAgent(int argc, char** argv);

}  // namespace agent
