#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace support {

/// A user that permission bits stop: `nobody` (uid and gid 65534 when the
/// name is unknown) while the tests run as root, whom mode bits do not stop;
/// the tests' own user otherwise, who is unprivileged already.
struct UnprivilegedUser {
  uid_t uid = 0;
  gid_t gid = 0;
};
UnprivilegedUser unprivilegedUser();

/// Turns the calling process into `user` for good: no supplementary groups,
/// then its group, then its user. Nothing to do when the process is not
/// root. Meant for a child just forked: it makes system calls only. False
/// when a step failed.
bool becomeUnprivileged(const UnprivilegedUser& user);

/// Runs `body` in a forked child that has become unprivilegedUser(), and
/// gives the child's exit status: what `body` returned, 126 when the user
/// could not be taken, 128 + the signal's number when a signal ended it.
/// `body` runs in a fork of a process that may have threads: it should make
/// plain system calls and report through its return value (no assertions).
int runUnprivileged(const std::function<int()>& body);

/// A copy of the binary at `path` that an unprivileged user can run: the
/// build folder may sit under a folder only its owner may enter (a checkout
/// in a private temporary folder, say). Made once per test process in a
/// folder of its own under the temporary folder, removed at exit.
const std::string& binaryForUnprivileged(const std::string& path);

}  // namespace support
