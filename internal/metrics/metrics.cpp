/*
 * Turns the agent's counters, gauges and histograms into Prometheus text, and judges from a few of
 * the same atomics whether the agent is ready and whether its loop is alive. The recording methods
 * store with relaxed order and the rendering and checking functions only load, so neither side
 * takes a lock. Text is built by appending to one string, a family's HELP and TYPE lines first and
 * its samples directly after. The health checks work on monotonic nanosecond marks in which
 * INT64_MIN means that there is no such moment, so that value has to be tested for before any
 * arithmetic.
 */
#include "internal/metrics/metrics.h"

#include <fmt/format.h>

#include <cmath>
#include <initializer_list>
#include <iterator>
#include <utility>

namespace metrics {
namespace {

// The append helpers put this in front of the names they are given, so callers pass bare names
// such as "polls_total"; a name that already carried it would get it twice.
constexpr std::string_view kPrefix = "transcription_agent_";

// NaN and the infinities are spelled out by hand because fmt would write "nan" and "inf", while
// the exposition format's spelling is "NaN", "+Inf" and "-Inf".
void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Counts have their own overload so that they are printed as exact integers; passed through a
// double they would lose digits above 2^53.
void appendNumber(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

/// A label value with the format's three escapes: backslash, double quote, line feed.
void appendLabelValue(std::string& out, std::string_view value) {
  // Working byte by byte is enough for UTF-8 too, since no byte of a multi-byte character equals
  // one of the three ASCII characters escaped here. The value a"b comes out as a\"b.
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

// The help text is written without escaping, so it must hold no line feed or backslash; double
// quotes are allowed in a HELP line.
void appendFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {}{} {}\n# TYPE {}{} {}\n", kPrefix, name, help, kPrefix, name, type);
}

// Writes one sample line. An empty label leaves out the braces and ignores `value`; otherwise only
// the value is escaped and the label goes in as it is. The type of `number` picks the appendNumber
// overload, so it should be exactly std::uint64_t or double: a signed integer would make the call
// ambiguous.
template <class Number>
void appendSample(std::string& out, std::string_view name, std::string_view label, std::string_view value,
                  Number number) {
  out += kPrefix;
  out += name;
  if (!label.empty()) {
    out += '{';
    out += label;
    out += "=\"";
    appendLabelValue(out, value);
    out += "\"}";
  }
  out += ' ';
  appendNumber(out, number);
  out += '\n';
}

// Refers to the counter because a Counter holds an atomic and cannot be copied. The entries live
// only as long as the call to appendCounters they are built for, so they must not be kept.
struct Labelled {
  std::string_view value;
  const Counter& counter;
};

// Writes the family header once and then a line for each series, those still at 0 included, so a
// series is there before its first event.
void appendCounters(std::string& out, std::string_view name, std::string_view help, std::string_view label,
                    std::initializer_list<Labelled> series) {
  appendFamily(out, name, "counter", help);
  for (const auto& s : series) appendSample(out, name, label, s.value, s.counter.value());
}

// Histogram keeps separate counts per bucket, whereas the format wants each `le` bucket to include
// all lower ones, so a running total is written. Own counts of 2, 1 and 0 with 1 above the last
// bound give 2, 3, 3 and, for +Inf and _count, 4. The sum is read separately and may differ from
// the count by an observation in progress.
void appendHistogram(std::string& out, std::string_view name, std::string_view help, const Histogram& h) {
  appendFamily(out, name, "histogram", help);
  const std::string bucketName = fmt::format("{}_bucket", name);
  // The count is the sum of the buckets as read here, so that the +Inf bucket
  // and _count agree even while an observation is being added.
  std::uint64_t cumulative = 0;
  const auto bounds = h.bounds();
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    cumulative += h.bucket(i);
    appendSample(out, bucketName, "le", fmt::format("{}", bounds[i]), cumulative);
  }
  // The slot after the last bound holds what exceeded every bound; adding it makes the total cover
  // all observations read.
  cumulative += h.bucket(bounds.size());
  appendSample(out, bucketName, "le", "+Inf", cumulative);
  appendSample(out, fmt::format("{}_sum", name), "", "", h.sum());
  appendSample(out, fmt::format("{}_count", name), "", "", cumulative);
}

}  // namespace

// One slot more than there are bounds, for values above the last one. make_unique
// value-initialises the array, so the counts start at 0. The bounds are only viewed, not copied.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::observe(double seconds) {
  // Finds the first bound that is not below the value; bounds are inclusive. With the cycle
  // bounds, 0.25 lands in bucket 5 and 0.3 in bucket 6 (bound 0.5). The negated comparison sends
  // NaN past every bound into the last slot, where `seconds < bound` style tests would need a case
  // of their own.
  std::size_t i = 0;
  while (i < bounds_.size() && !(seconds <= bounds_[i])) ++i;
  sum_.fetch_add(seconds, std::memory_order_relaxed);
  counts_[i].fetch_add(1, std::memory_order_relaxed);
}

// Takes the moment on both clocks because the wall clock can be set back or forward, which would
// distort an age computed from it; checkHealth therefore uses the monotonic one.
void AgentMetrics::recordSuccessfulPoll(const JobCounts& counts, std::chrono::system_clock::time_point wall,
                                        std::chrono::steady_clock::time_point monotonic) {
  polls.ok.add();
  jobs.waiting.set(static_cast<double>(counts.waiting));
  jobs.inProgress.set(static_cast<double>(counts.inProgress));
  jobs.done.set(static_cast<double>(counts.done));
  jobs.failed.set(static_cast<double>(counts.failed));
  // Cut to whole milliseconds first, then divided as a double, so the fraction survives: 1500 ms
  // is exposed as 1.5.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  lastSuccessfulPollTimestamp.set(static_cast<double>(ms) / 1000.0);
  lastSuccessfulPollMonotonicNs.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic.time_since_epoch()).count(),
      std::memory_order_relaxed);
}

// The end mark of the previous cycle is left alone; the checks look at the start mark first, so it
// does not matter while a cycle runs.
void AgentMetrics::cycleStarted(std::chrono::steady_clock::time_point now) {
  cycleStartedMonotonicNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
                                std::memory_order_relaxed);
}

void AgentMetrics::cycleEnded(std::chrono::steady_clock::time_point now) {
  cycleEndedMonotonicNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
                              std::memory_order_relaxed);
  // Resetting the start mark is what tells both checks that no cycle is in progress. Without it
  // checkLiveness would report a running cycle forever.
  cycleStartedMonotonicNs.store(INT64_MIN, std::memory_order_relaxed);
}

std::string renderMetrics(const AgentMetrics& m) {
  std::string out;
  // Only saves reallocations; the string still grows if the text is longer.
  out.reserve(6144);

  appendCounters(out, "cycles_total", "Poll cycles run since start.", "", {{"", m.cycles}});
  appendCounters(out, "polls_total", "Polls of the STT service, by outcome.", "outcome",
                 {{"ok", m.polls.ok},
                  {"refused", m.polls.refused},
                  {"failed", m.polls.failed},
                  {"undecodable", m.polls.undecodable}});
  appendCounters(out, "handovers_total", "Finished transcriptions handed over to the core, by outcome.", "outcome",
                 {{"ok", m.handovers.ok}, {"failed", m.handovers.failed}});
  appendCounters(out, "removals_total", "Removal requests of handed-over jobs sent to the STT service, by outcome.",
                 "outcome", {{"ok", m.removals.ok}, {"failed", m.removals.failed}});
  appendCounters(out, "task_requests_total", "Requests to the core for a new task, by outcome.", "outcome",
                 {{"task", m.taskRequests.task},
                  {"none_left", m.taskRequests.noneLeft},
                  {"refused", m.taskRequests.refused},
                  {"failed", m.taskRequests.failed}});
  appendCounters(out, "late_task_replies_total", "Replies to task requests that came after their time-out, by outcome.",
                 "outcome", {{"task", m.lateTaskReplies.task}, {"ignored", m.lateTaskReplies.ignored}});
  appendCounters(out, "uploads_total", "Recordings uploaded to the STT service, by outcome.", "outcome",
                 {{"ok", m.uploads.ok}, {"failed", m.uploads.failed}, {"given_up", m.uploads.givenUp}});
  appendCounters(out, "upload_bytes_total", "Bytes of recordings uploaded to the STT service.", "",
                 {{"", m.uploadBytes}});
  appendCounters(out, "tasks_given_up_total", "Tasks that left custody without reaching the core, by reason.", "reason",
                 {{"refused", m.tasksGivenUp.refused},
                  {"attempts", m.tasksGivenUp.attempts},
                  {"failed_job", m.tasksGivenUp.failedJob},
                  {"vanished", m.tasksGivenUp.vanished},
                  {"queue_full", m.tasksGivenUp.queueFull},
                  {"bad_name", m.tasksGivenUp.badName}});
  appendCounters(out, "uploads_again_total",
                 "Recordings uploaded again because their job failed at the STT service or vanished from it.", "cause",
                 {{"failed_job", m.uploadsAgain.failedJob}, {"vanished", m.uploadsAgain.vanished}});
  // Written out rather than passed to appendCounters, which takes a single label name for all its
  // series, while here the `file` part differs too. The header must appear once, before all four
  // samples.
  appendFamily(out, "state_file_writes_total", "counter",
               "Writes of the state file (file=\"state\") and of the late replies kept beside it "
               "(file=\"late_reply\"), by outcome.");
  // The label's text goes in as written: the file's label comes first.
  appendSample(out, "state_file_writes_total", "file=\"state\",outcome", "ok", m.stateFileWrites.ok.value());
  appendSample(out, "state_file_writes_total", "file=\"state\",outcome", "failed", m.stateFileWrites.failed.value());
  appendSample(out, "state_file_writes_total", "file=\"late_reply\",outcome", "ok", m.lateReplyFileWrites.ok.value());
  appendSample(out, "state_file_writes_total", "file=\"late_reply\",outcome", "failed",
               m.lateReplyFileWrites.failed.value());

  appendFamily(out, "broker_connected", "gauge", "1 while the connection to the broker is up, else 0.");
  appendSample(out, "broker_connected", "", "", m.brokerConnected.value());
  appendFamily(out, "held_tasks", "gauge",
               "Tasks handed out by the core whose recordings are not at the STT service yet.");
  appendSample(out, "held_tasks", "", "", m.heldTasks.value());
  appendFamily(out, "tasks_in_custody", "gauge",
               "Tasks the core handed out whose transcriptions it has not taken yet, by state: held by the agent, or "
               "at the STT service.");
  appendSample(out, "tasks_in_custody", "state", "held", m.tasksInCustody.held.value());
  appendSample(out, "tasks_in_custody", "state", "at_service", m.tasksInCustody.atService.value());
  appendFamily(out, "stt_busy", "gauge",
               "1 while uploads or polls wait for an STT service that answered busy (429, 503), else 0.");
  appendSample(out, "stt_busy", "", "", m.sttBusy.value());
  appendFamily(out, "jobs", "gauge", "Jobs the STT service listed in the last decoded poll, by status.");
  appendSample(out, "jobs", "status", "waiting", m.jobs.waiting.value());
  appendSample(out, "jobs", "status", "in_progress", m.jobs.inProgress.value());
  appendSample(out, "jobs", "status", "done", m.jobs.done.value());
  appendSample(out, "jobs", "status", "failed", m.jobs.failed.value());
  appendFamily(out, "last_successful_poll_timestamp_seconds", "gauge",
               "Unix time of the last poll answered with 200 and decoded; 0 before the first.");
  appendSample(out, "last_successful_poll_timestamp_seconds", "", "", m.lastSuccessfulPollTimestamp.value());

  appendFamily(out, "oldest_unfinished_job_seconds", "gauge",
               "Age of the oldest job handed to the STT service and not yet finished; 0 when there is none.");
  appendSample(out, "oldest_unfinished_job_seconds", "", "", m.oldestUnfinishedJob.value());

  appendHistogram(out, "cycle_duration_seconds", "Time one poll cycle took.", m.cycleDuration);
  appendHistogram(out, "upload_duration_seconds", "Time one successful upload of a recording took.", m.uploadDuration);

  appendFamily(out, "build_info", "gauge", "The agent's version and source revision as labels; always 1.");
  // Put together by hand because appendSample escapes just one value, and both the version and the
  // revision are run-time strings that need escaping.
  out += kPrefix;
  out += "build_info{version=\"";
  appendLabelValue(out, m.version);
  out += "\",revision=\"";
  appendLabelValue(out, m.revision);
  out += "\"} 1\n";
  return out;
}

namespace {

/// Whole seconds from the monotonic moment `ns` to `now`.
std::int64_t secondsSince(std::int64_t ns, std::chrono::steady_clock::time_point now) {
  // Truncates, so 2.9 s gives 2. `ns` must be a real moment: subtracting INT64_MIN would overflow.
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() - std::chrono::nanoseconds(ns))
      .count();
}

}  // namespace

Health checkHealth(const AgentMetrics& m, std::chrono::steady_clock::time_point now, std::chrono::seconds window) {
  const bool connected = m.brokerConnected.value() == 1;
  const std::int64_t lastNs = m.lastSuccessfulPollMonotonicNs.load(std::memory_order_relaxed);
  const std::int64_t cycleNs = m.cycleStartedMonotonicNs.load(std::memory_order_relaxed);
  std::string pollText;
  bool recent = false;
  // Has to come before the subtraction below, which would overflow on this mark.
  if (lastNs == INT64_MIN) {
    pollText = "no successful poll yet";
  } else {
    const auto age = now.time_since_epoch() - std::chrono::nanoseconds(lastNs);
    const auto ageSeconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    // Compares at full precision while the text shows whole seconds: with a window of 15 s, an age
    // of 15.4 s fails and reads "no successful poll for 15 s".
    recent = age <= window;
    pollText = recent ? fmt::format("last successful poll {} s ago", ageSeconds)
                      : fmt::format("no successful poll for {} s", ageSeconds);
    // A cycle that polled successfully and is still busy (a long upload)
    // polls again once it ends; until then its poll is the latest there is.
    if (!recent && cycleNs != INT64_MIN && lastNs >= cycleNs) {
      // For example, with a cycle started at 100 s, its poll at 101 s and now at 160 s, the age of
      // 59 s exceeds the window but 101 >= 100, so the agent stays ready. A last poll at 95 s
      // belongs to an earlier cycle and would not count.
      recent = true;
      pollText = fmt::format("in a cycle for {} s that began with a successful poll", secondsSince(cycleNs, now));
    }
  }
  const std::int64_t unanswered = m.coreUnansweredInARow.load(std::memory_order_relaxed);
  // Two unanswered calls in a row still pass; the third makes the agent not ready until
  // recordCoreCall sees an answer and sets the count to 0.
  const bool coreAnswers = unanswered < kCoreUnansweredLimit;
  if (connected && recent && coreAnswers) return {true, fmt::format("ok: broker connected, {}", pollText)};
  std::string reasons;
  if (!connected) reasons = "broker not connected";
  // The separator is added only when a reason is already there, so the text never starts with ";
  // ".
  if (!recent) reasons += fmt::format("{}{}", reasons.empty() ? "" : "; ", pollText);
  if (!coreAnswers) {
    reasons += fmt::format("{}core did not answer the last {} calls", reasons.empty() ? "" : "; ", unanswered);
  }
  return {false, std::move(reasons)};
}

// Judges only whether the loop moves, not whether polls succeed or the broker is connected. A
// running cycle counts as alive however long it lasts; the window applies only to the wait between
// cycles.
Health checkLiveness(const AgentMetrics& m, std::chrono::steady_clock::time_point now, std::chrono::seconds window) {
  const std::int64_t startedNs = m.cycleStartedMonotonicNs.load(std::memory_order_relaxed);
  const std::int64_t endedNs = m.cycleEndedMonotonicNs.load(std::memory_order_relaxed);
  if (startedNs != INT64_MIN) return {true, fmt::format("ok: in a cycle for {} s", secondsSince(startedNs, now))};
  // With no start mark either, no cycle has ended yet, so there is no idle time to measure.
  if (endedNs == INT64_MIN) return {true, "ok: starting"};
  const auto idle = now.time_since_epoch() - std::chrono::nanoseconds(endedNs);
  const auto idleSeconds = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
  if (idle <= window) return {true, fmt::format("ok: waiting, last cycle ended {} s ago", idleSeconds)};
  return {false, fmt::format("no cycle started for {} s", idleSeconds)};
}

}  // namespace metrics
