// What the metrics cost: rendering the exposition text, a whole scrape over
// loopback, and the server thread's CPU time and wake-ups while nobody
// scrapes (it should sleep in poll() the whole time).
//   build/bench/metrics_bench [--seconds N]   (idle window; default 60)

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/proc_stats.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/metrics_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// A busy agent's figures, so that every number has its full width.
void fill(metrics::AgentMetrics& m) {
  m.cycles.add(17280 * 30);
  m.polls.failed.add(1234);
  m.handovers.ok.add(98765);
  m.uploads.ok.add(98765);
  m.uploadBytes.add(123456789012345);
  m.brokerConnected.set(1);
  m.recordSuccessfulPoll({.waiting = 1, .done = 3, .failed = 100000}, std::chrono::system_clock::now(), Clock::now());
  // The modulus spreads the observations evenly from 0 to 6.999 in steps of 0.001, so they don't
  // all land on one value. The 100,000 rounds make 14 full passes of 7,000 values and then 2,000
  // more, which gives the values up to 1.999 one extra observation each.
  for (int i = 0; i < 100000; ++i) m.cycleDuration.observe(0.001 * (i % 7000));
}

/// The server thread's id, found by the name it gives itself.
std::optional<std::string> metricsThread() {
  // The kernel keeps one directory per thread of this process here, named by thread id.
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    // The listing also holds "." and "..". The first leads to no comm file, so its read fails; the
    // second leads to /proc/self/comm, the main thread's name. The comparison below must therefore
    // stay on the whole name: a prefix match on "metrics" would also accept a main thread called
    // "metrics_bench".
    std::ifstream comm(fmt::format("/proc/self/task/{}/comm", entry->d_name));
    std::string name;
    if (std::getline(comm, name) && name == "metrics") found = entry->d_name;
  }
  ::closedir(dir);
  return found;
}

// Both figures are running totals since the thread began, so only the difference of two readings
// describes a window.
struct ThreadUsage {
  std::chrono::nanoseconds cpu{0};
  long switches = 0;  // voluntary and involuntary context switches: its wake-ups
};

ThreadUsage readUsage(const std::string& tid) {
  ThreadUsage u;
  // The first field of schedstat is the time spent on the CPU in nanoseconds; the rest of the line
  // is not read. If the file can't be read, the figure stays 0.
  std::ifstream sched(fmt::format("/proc/self/task/{}/schedstat", tid));
  long long ns = 0;
  sched >> ns;
  u.cpu = std::chrono::nanoseconds(ns);
  std::ifstream status(fmt::format("/proc/self/task/{}/status", tid));
  for (std::string line; std::getline(status, line);) {
    // The colon and the match at the line's start keep the two counters apart:
    // "nonvoluntary_ctxt_switches:" contains the other name but doesn't begin with it, so each
    // line is added once.
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      u.switches += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return u;
}

// Returns headers and body together. A failed connection or an incomplete send gives an empty
// string, so the caller has to check the length.
std::string scrape(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string_view request = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[16384];
      // Reads until the peer closes the connection or an error occurs; Content-Length is not
      // looked at. A server that kept the connection open would leave this blocked.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: metrics_bench [--seconds N]\n");
      return 2;
    }
  }

  // The server's callbacks hold a reference to this object, so it is declared before the server
  // and destroyed after it.
  metrics::AgentMetrics m("0.1.0-bench");
  fill(m);

  std::vector<double> renderUs;
  std::size_t size = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto begin = Clock::now();
    const std::string text = metrics::renderMetrics(m);
    // The clock is read before the text is destroyed, so freeing the string is not timed.
    renderUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    size = text.size();
  }
  fmt::print("render: {} bytes, median {:.1f} us over {} renders\n", size, bench::median(renderUs), renderUs.size());

  // Port 0 lets the kernel pick a free port, which is asked of the running server below.
  auto listener = metrics::bindListener("127.0.0.1:0");
  if (!listener) throw std::runtime_error(listener.error().text);
  auto server = metrics::MetricsServer::start(std::move(*listener),
                                              {.metrics = [&] { return metrics::renderMetrics(m); },
                                               .health = [&] { return metrics::checkHealth(m, Clock::now()); }});
  if (!server) throw std::runtime_error(server.error().text);
  const int port = (*server)->port();

  std::vector<double> scrapeUs;
  for (int i = 0; i < 2000; ++i) {
    const auto begin = Clock::now();
    // The reply carries the headers besides the rendered text, so a whole one can't be shorter
    // than the text alone.
    if (scrape(port).size() < size) throw std::runtime_error("short scrape");
    scrapeUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  fmt::print("scrape over loopback (connect, request, whole reply): median {:.1f} us over {} scrapes\n",
             bench::median(scrapeUs), scrapeUs.size());

  std::this_thread::sleep_for(200ms);  // the last scrape's connection is closed by now
  const auto tid = metricsThread();
  if (!tid) throw std::runtime_error("no thread named metrics");
  // Read only after the scrapes, whose cost is already in the totals and drops out of the
  // subtraction.
  const ThreadUsage before = readUsage(*tid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const ThreadUsage after = readUsage(*tid);
  fmt::print("idle server thread over {} s: {:.3f} ms CPU, {} wake-ups\n", seconds,
             std::chrono::duration<double, std::milli>(after.cpu - before.cpu).count(),
             after.switches - before.switches);
  return 0;
}
