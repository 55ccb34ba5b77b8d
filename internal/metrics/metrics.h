#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace metrics {

/// A count that only grows. One thread adds, any thread reads.
class Counter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

/// A value that goes up and down. One thread sets, any thread reads.
class Gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

/// The cycle duration's bucket bounds in seconds: from a few milliseconds (an
/// idle cycle against a local service) to the longest cycle the agent can run
/// (about 225 s with one finished job; see the systemd unit).
inline constexpr std::array<double, 15> kCycleDurationBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                                2.5,   5,    10,    30,   60,  120,  300};

/// The upload duration's bucket bounds in seconds: from a small recording on
/// a local link to a large one over a slow link.
inline constexpr std::array<double, 13> kUploadDurationBounds = {0.1, 0.25, 0.5, 1,   2.5, 5,   10,
                                                                 30,  60,   120, 300, 600, 1800};

/// A histogram over fixed bucket bounds, ascending, which must outlive it.
/// One thread observes, any thread reads.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);

  void observe(double seconds);

  std::span<const double> bounds() const { return bounds_; }
  /// Observations in bucket `i` alone (not cumulative); `i == bounds().size()`
  /// is the bucket above the last bound.
  std::uint64_t bucket(std::size_t i) const { return counts_[i].load(std::memory_order_relaxed); }
  double sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::span<const double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

/// How many jobs a decoded poll reply listed, by status.
struct JobCounts {
  std::int64_t waiting = 0;     ///< status 1
  std::int64_t inProgress = 0;  ///< status 2
  std::int64_t done = 0;        ///< status 3
  std::int64_t failed = 0;      ///< status 4
};

/// Everything the agent counts, updated by the poll cycle's thread and read
/// by the metrics server's thread. Each value is atomic on its own; a reader
/// may see one cycle's updates half applied, never a torn value.
struct AgentMetrics {
  explicit AgentMetrics(std::string version, std::string revision = "unknown")
      : version(std::move(version)), revision(std::move(revision)) {}
  AgentMetrics(const AgentMetrics&) = delete;
  AgentMetrics& operator=(const AgentMetrics&) = delete;

  /// Written as the `version` and `revision` labels of transcription_agent_build_info.
  const std::string version;
  const std::string revision;

  Counter cycles;
  struct {
    Counter ok, refused, failed, undecodable;
  } polls;
  struct {
    Counter ok, failed;
  } handovers;
  struct {
    Counter ok, failed;
  } removals;
  struct {
    Counter task, noneLeft, refused, failed;
  } taskRequests;
  /// Replies to task requests that came after the request's time-out.
  struct {
    Counter task, ignored;
  } lateTaskReplies;
  /// A retried upload that fails again counts as failed again.
  struct {
    Counter ok, failed, givenUp;
  } uploads;
  Counter uploadBytes;
  /// Tasks that left custody without reaching the core, by why.
  struct {
    Counter refused, attempts, failedJob, vanished, queueFull, badName;
  } tasksGivenUp;
  /// Tasks uploaded again after their job failed at the STT service, or
  /// vanished from it.
  struct {
    Counter failedJob, vanished;
  } uploadsAgain;
  /// Writes of the state file, and of the late-reply files beside it.
  struct {
    Counter ok, failed;
  } stateFileWrites, lateReplyFileWrites;

  /// 1 while the broker connection is up, else 0.
  Gauge brokerConnected;
  /// Tasks held: handed out by the core, not yet at the STT service.
  Gauge heldTasks;
  /// Tasks in custody: held, or at the STT service awaiting their hand-over.
  struct {
    Gauge held, atService;
  } tasksInCustody;
  /// 1 while uploads or polls wait for an STT service that answered busy, else 0.
  Gauge sttBusy;
  /// From the last decoded poll reply.
  struct {
    Gauge waiting, inProgress, done, failed;
  } jobs;
  /// Unix time in seconds of the last poll answered with 200 and decoded; 0 before the first.
  Gauge lastSuccessfulPollTimestamp;
  /// Age in seconds of the oldest job handed to the STT service and not yet
  /// finished; 0 when there is none.
  Gauge oldestUnfinishedJob;
  Histogram cycleDuration{kCycleDurationBounds};
  /// Each successful upload's time, from the request's start to the service's answer.
  Histogram uploadDuration{kUploadDurationBounds};

  /// The same moment on the monotonic clock, in nanoseconds since its epoch,
  /// for the health check; not exposed. INT64_MIN before the first.
  std::atomic<std::int64_t> lastSuccessfulPollMonotonicNs{INT64_MIN};
  /// On the monotonic clock in nanoseconds, for the health checks; not
  /// exposed: when the cycle in progress started (INT64_MIN between cycles)
  /// and when the last one ended (INT64_MIN before the first).
  std::atomic<std::int64_t> cycleStartedMonotonicNs{INT64_MIN};
  std::atomic<std::int64_t> cycleEndedMonotonicNs{INT64_MIN};

  /// Core calls in a row that nobody answered (time-outs and "no responders");
  /// 0 again at the first answer, a refusal or -8 included. Not exposed: the
  /// health check reads it.
  std::atomic<std::int64_t> coreUnansweredInARow{0};
  /// A call to the core was answered, or was not.
  void recordCoreCall(bool answered) {
    if (answered) {
      coreUnansweredInARow.store(0, std::memory_order_relaxed);
    } else {
      coreUnansweredInARow.fetch_add(1, std::memory_order_relaxed);
    }
  }

  /// A poll answered with 200 and decoded: counts it as ok and records when
  /// it happened (`wall` for the exposed timestamp, `monotonic` for the health
  /// check) and the jobs it listed.
  void recordSuccessfulPoll(const JobCounts& counts, std::chrono::system_clock::time_point wall,
                            std::chrono::steady_clock::time_point monotonic);
  /// The run loop starts a cycle at `now`, or has ended one; what /livez and
  /// /readyz judge the loop by.
  void cycleStarted(std::chrono::steady_clock::time_point now);
  void cycleEnded(std::chrono::steady_clock::time_point now);
};

/// All metrics in the Prometheus text exposition format 0.0.4: a HELP and a
/// TYPE line for each family, every labelled series from the start.
std::string renderMetrics(const AgentMetrics& m);

/// What /livez, /readyz and /healthz answer: ok or not, and a one-line text saying why.
struct Health {
  bool ok = false;
  std::string text;
};

/// Core calls in a row left unanswered after which the agent is not ready.
inline constexpr std::int64_t kCoreUnansweredLimit = 3;

/// Ready (/readyz and /healthz) when the broker is connected, the core
/// answered at least one of the last kCoreUnansweredLimit calls, and either a
/// poll succeeded within `window` of `now` (three poll periods by default) or
/// a cycle is in progress that started with a successful poll (a long upload
/// is no fault); otherwise the text names each reason, such as
/// "broker not connected; no successful poll for 42 s" or "core did not
/// answer the last 3 calls".
Health checkHealth(const AgentMetrics& m, std::chrono::steady_clock::time_point now,
                   std::chrono::seconds window = std::chrono::seconds(15));

/// Alive (/livez) while the run loop goes on: before its first cycle (the
/// agent is still connecting), inside a cycle, or waiting for the next one
/// with the last one ended within `window` of `now`. Not alive when the loop
/// has let `window` pass without starting a cycle.
Health checkLiveness(const AgentMetrics& m, std::chrono::steady_clock::time_point now,
                     std::chrono::seconds window = std::chrono::seconds(15));

}  // namespace metrics
