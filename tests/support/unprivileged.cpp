/*
 * Runs test code under a user whom file permissions stop, even when the tests are root.
 * runUnprivileged() forks, has the child give up root through becomeUnprivileged() and reduces its
 * wait status to one number. binaryForUnprivileged() supplies an executable that such a user can
 * reach.
 */
#include "tests/support/unprivileged.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace support {

UnprivilegedUser unprivilegedUser() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  if (const passwd* nobody = ::getpwnam("nobody")) return {nobody->pw_uid, nobody->pw_gid};
  return {65534, 65534};
}

bool becomeUnprivileged(const UnprivilegedUser& user) {
  if (::geteuid() != 0) return true;
  // The group first: once the user is given up, the group cannot be.
  return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0;
}

int runUnprivileged(const std::function<int()>& body) {
  // Looked up before the fork: getpwnam() may take locks that another thread held at that moment,
  // which would hang the child.
  const UnprivilegedUser user = unprivilegedUser();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // _exit() skips the exit handlers inherited from the parent, among them the one that removes
    // the binary's folder.
    if (!becomeUnprivileged(user)) ::_exit(126);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  // A child ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const std::string& binaryForUnprivileged(const std::string& path) {
  // The initializer runs at the first call; later calls get that same copy whatever path they
  // pass.
  static const std::string copy = [&path] {
    std::string folder = (std::filesystem::temp_directory_path() / "agent-bin-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp() makes the folder for its owner alone, so others need read and enter rights added.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    const std::string target = folder + "/agent";
    std::filesystem::copy_file(path, target);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    // atexit() takes a function without captures, hence the static. It is built before the handler
    // is registered, so it is destroyed after the handler has run.
    static const std::string removeAtExit = folder;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    return target;
  }();
  return copy;
}

}  // namespace support
