/*
 * Runs the agent binary as a child process with its output on pipes, which a background thread
 * drains until they end. That thread appends to log_ and out_ under mutex_ and wakes waiters
 * through changed_, while the test's side signals and reaps the child. waitExit joins the thread
 * after reaping, so a log taken after a reported exit holds the complete lines read up to end of
 * file. pid_ and exitStatus_ have no lock: signal and waitExit belong to one thread.
 */
#include "tests/support/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "tests/support/unprivileged.h"

namespace support {

AgentProcess::AgentProcess(std::vector<std::string> args, const std::string& cwd, const ChildSetup& child) {
  int errPipe[2];
  int outPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (child.stderrUnread) {
    // Closed before the fork, so no reader exists at any moment.
    ::close(errPipe[0]);
    // readLoop gets this -1 and counts one open stream instead of two; poll passes over a negative
    // descriptor.
    errPipe[0] = -1;
  }
  const UnprivilegedUser user = unprivilegedUser();
  // Chosen before the fork: the copy is made in the parent.
  const std::string binary = child.unprivileged ? binaryForUnprivileged(AGENT_BINARY_PATH) : AGENT_BINARY_PATH;
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(errPipe[1], STDERR_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    // The user changes before chdir, so the folder's permissions are tested for that user. Each
    // failed step has its own exit status: 124 user, 126 folder, 125 limit, 127 exec.
    if (child.unprivileged && !becomeUnprivileged(user)) ::_exit(124);
    // Comes after the dup2 calls, which would open 1 and 2 again.
    for (int fd : child.closedStandard) ::close(fd);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Only the three standard streams go to the agent: a descriptor the test
    // process left open would take a slot the agent's own limit counts.
    ::close_range(3, ~0U, 0);
    if (child.maxDescriptors) {
      const rlimit limit{*child.maxDescriptors, *child.maxDescriptors};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
    }
    // The test process may have blocked signals; the agent must start clean.
    sigset_t none;
    // The signal mask survives execv, so a SIGTERM blocked in the test would stay pending in the
    // agent.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  // The parent then drops its write ends: while one stays open the reader gets no end of file, and
  // joining it would hang.
  pid_ = pid;
  ::close(errPipe[1]);
  ::close(outPipe[1]);
  reader_ = std::thread([this, e = errPipe[0], o = outPipe[0]] { readLoop(e, o); });
}

AgentProcess::~AgentProcess() {
  if (!waitExit(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
}

void AgentProcess::readLoop(int errFd, int outFd) {
  pollfd fds[2] = {{errFd, POLLIN, 0}, {outFd, POLLIN, 0}};
  int open = (errFd >= 0 ? 1 : 0) + (outFd >= 0 ? 1 : 0);
  char buf[65536];
  std::string pending;  // standard error after its last complete line
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (i == 0) {
        const size_t scanned = pending.size();  // holds no line feed
        pending.append(buf, static_cast<size_t>(n));
        takeLines(pending, scanned);
        continue;
      }
      std::lock_guard lock(mutex_);
      out_.append(buf, static_cast<size_t>(n));
    }
  }
}

void AgentProcess::takeLines(std::string& pending, size_t scanned) {
  // If pending was ab and a read adds c, a line feed and d, the search starts at 2, finds the line
  // feed at 3, records abc and leaves d.
  std::vector<LogRecord> records;
  size_t start = 0;
  // A long line arrives in many reads: searching only the new bytes keeps it linear.
  for (size_t end; (end = pending.find('\n', start == 0 ? scanned : start)) != std::string::npos; start = end + 1) {
    records.push_back(parseRecord(std::string_view(pending).substr(start, end - start)));
  }
  pending.erase(0, start);
  if (records.empty()) return;
  {
    std::lock_guard lock(mutex_);
    log_.insert(log_.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  }
  changed_.notify_all();
}

void AgentProcess::signal(int signo) { ::kill(pid_, signo); }

std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds timeout) {
  // Once reaped, the child is unknown to waitpid and its pid may be reused, so the status is kept.
  if (exitStatus_) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (reader_.joinable()) reader_.join();
      return exitStatus_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<LogRecord> AgentProcess::log() {
  std::lock_guard lock(mutex_);
  return log_;
}

bool AgentProcess::waitFor(const RecordMatch& match, std::chrono::milliseconds timeout, std::size_t count) {
  std::unique_lock lock(mutex_);
  // Both counters outlive a wake-up, so each record is matched once; this relies on log_ only
  // growing.
  std::size_t seen = 0;
  std::size_t found = 0;
  return changed_.wait_for(lock, timeout, [&] {
    for (; seen < log_.size(); ++seen) found += match(log_[seen]);
    return found >= count;
  });
}

bool AgentProcess::waitForLog(const std::function<bool(const std::vector<LogRecord>& log)>& holds,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return holds(log_); });
}

std::string AgentProcess::stdoutText() {
  std::lock_guard lock(mutex_);
  return out_;
}

}  // namespace support
