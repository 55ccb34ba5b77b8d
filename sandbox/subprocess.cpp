#include "sandbox/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "internal/sys/errno_text.h"
#include "internal/sys/unique_fd.h"

extern char** environ;

namespace sandbox {
namespace {

/// The file execve() should run for `name`: the name itself when it holds a
/// slash, otherwise the first executable match in PATH.
sys::Result<std::string> findProgram(const std::string& name) {
  if (name.empty()) return sys::fail("empty program name");
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return sys::fail(name + ": not found in PATH");
}

/// A pipe's two ends, each closed on exec.
struct Pipe {
  sys::UniqueFd read;
  sys::UniqueFd write;
};

sys::Result<Pipe> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return sys::fail("pipe: " + sys::systemErrnoText(errno));
  return Pipe{sys::UniqueFd(ends[0]), sys::UniqueFd(ends[1])};
}

}  // namespace

sys::Result<ProcessResult> runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                      const std::atomic<bool>& cancel) {
  if (argv.empty()) return sys::fail("no program to run");
  auto program = findProgram(argv[0]);
  if (!program) return std::unexpected(program.error());

  // Everything the child touches is prepared here: after fork() only
  // async-signal-safe calls are allowed, since other threads may hold locks.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  auto output = makePipe();
  if (!output) return std::unexpected(output.error());
  auto errors = makePipe();
  if (!errors) return std::unexpected(errors.error());
  auto report = makePipe();  // carries the errno of a failed exec
  if (!report) return std::unexpected(report.error());

  pid_t pid = ::fork();
  if (pid < 0) return sys::fail("fork: " + sys::systemErrnoText(errno));
  if (pid == 0) {
    // The parent blocks the stop signals for sigwait(); the child must not.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDONLY);
    const int reportFd = report->write.get();
    if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(output->write.get(), 1) < 0 ||
        ::dup2(errors->write.get(), 2) < 0) {
      int error = errno;
      (void)!::write(reportFd, &error, sizeof error);
      ::_exit(127);
    }
    // The report pipe closes on exec; every other inherited descriptor (the
    // server's sockets) is none of the child's business.
    ::close_range(3, static_cast<unsigned>(reportFd) - 1, 0);
    ::close_range(static_cast<unsigned>(reportFd) + 1, ~0U, 0);
    ::execve(program->c_str(), args.data(), environ);
    int error = errno;
    (void)!::write(reportFd, &error, sizeof error);
    ::_exit(127);
  }

  // The child holds the writing ends now; the reads below end when it closes them.
  output->write.close();
  errors->write.close();
  report->write.close();

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string killedFor;
  sys::UniqueFd* ends[2] = {&output->read, &errors->read};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (killedFor.empty()) {
      if (cancel.load())
        killedFor = "cancelled";
      else if (std::chrono::steady_clock::now() >= deadline)
        killedFor = "took longer than " + std::to_string(limit.count()) + " ms";
      if (!killedFor.empty()) ::kill(pid, SIGKILL);
    }
    pollfd watched[2] = {{ends[0]->get(), POLLIN, 0}, {ends[1]->get(), POLLIN, 0}};
    int ready = ::poll(watched, 2, 100);
    if (ready < 0 && errno != EINTR) {
      killedFor = "poll: " + sys::systemErrnoText(errno);
      ::kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      ssize_t n = ::read(watched[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.output : result.errors).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ends[i]->close();
        --open;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return sys::fail("waitpid: " + sys::systemErrnoText(errno));
  }
  int execError = 0;
  if (::read(report->read.get(), &execError, sizeof execError) == static_cast<ssize_t>(sizeof execError)) {
    return sys::fail("cannot run " + *program + ": " + sys::systemErrnoText(execError));
  }
  if (!killedFor.empty()) return sys::fail(argv[0] + " killed: " + killedFor);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace sandbox
