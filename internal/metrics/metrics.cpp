#include "internal/metrics/metrics.h"

#include <fmt/format.h>

#include <cmath>
#include <initializer_list>
#include <iterator>
#include <utility>

namespace metrics {
namespace {

constexpr std::string_view kPrefix = "transcription_agent_";

void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

void appendNumber(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

/// A label value with the format's three escapes: backslash, double quote, line feed.
void appendLabelValue(std::string& out, std::string_view value) {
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

void appendFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {}{} {}\n# TYPE {}{} {}\n", kPrefix, name, help, kPrefix, name, type);
}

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

struct Labelled {
  std::string_view value;
  const Counter& counter;
};

void appendCounters(std::string& out, std::string_view name, std::string_view help, std::string_view label,
                    std::initializer_list<Labelled> series) {
  appendFamily(out, name, "counter", help);
  for (const auto& s : series) appendSample(out, name, label, s.value, s.counter.value());
}

void appendHistogram(std::string& out, std::string_view name, std::string_view help, const Histogram& h) {
  appendFamily(out, name, "histogram", help);
  const std::string bucketName = fmt::format("{}_bucket", name);
  // The count is the sum of the buckets as read here, so that the +Inf bucket
  // and _count agree even while an observation is being added.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < Histogram::kBuckets; ++i) {
    cumulative += h.bucket(i);
    appendSample(out, bucketName, "le", fmt::format("{}", kCycleDurationBounds[i]), cumulative);
  }
  cumulative += h.bucket(Histogram::kBuckets);
  appendSample(out, bucketName, "le", "+Inf", cumulative);
  appendSample(out, fmt::format("{}_sum", name), "", "", h.sum());
  appendSample(out, fmt::format("{}_count", name), "", "", cumulative);
}

}  // namespace

void Histogram::observe(double seconds) {
  std::size_t i = 0;
  while (i < kBuckets && !(seconds <= kCycleDurationBounds[i])) ++i;
  sum_.fetch_add(seconds, std::memory_order_relaxed);
  counts_[i].fetch_add(1, std::memory_order_relaxed);
}

void AgentMetrics::recordSuccessfulPoll(const JobCounts& counts, std::chrono::system_clock::time_point wall,
                                        std::chrono::steady_clock::time_point monotonic) {
  polls.ok.add();
  jobs.waiting.set(static_cast<double>(counts.waiting));
  jobs.inProgress.set(static_cast<double>(counts.inProgress));
  jobs.done.set(static_cast<double>(counts.done));
  jobs.failed.set(static_cast<double>(counts.failed));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  lastSuccessfulPollTimestamp.set(static_cast<double>(ms) / 1000.0);
  lastSuccessfulPollMonotonicNs.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic.time_since_epoch()).count(),
      std::memory_order_relaxed);
}

std::string renderMetrics(const AgentMetrics& m) {
  std::string out;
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

  appendFamily(out, "broker_connected", "gauge", "1 while the connection to the broker is up, else 0.");
  appendSample(out, "broker_connected", "", "", m.brokerConnected.value());
  appendFamily(out, "jobs", "gauge", "Jobs the STT service listed in the last decoded poll, by status.");
  appendSample(out, "jobs", "status", "waiting", m.jobs.waiting.value());
  appendSample(out, "jobs", "status", "in_progress", m.jobs.inProgress.value());
  appendSample(out, "jobs", "status", "done", m.jobs.done.value());
  appendSample(out, "jobs", "status", "failed", m.jobs.failed.value());
  appendFamily(out, "last_successful_poll_timestamp_seconds", "gauge",
               "Unix time of the last poll answered with 200 and decoded; 0 before the first.");
  appendSample(out, "last_successful_poll_timestamp_seconds", "", "", m.lastSuccessfulPollTimestamp.value());

  appendHistogram(out, "cycle_duration_seconds", "Time one poll cycle took.", m.cycleDuration);

  appendFamily(out, "build_info", "gauge", "The agent's version as a label; always 1.");
  appendSample(out, "build_info", "version", m.version, 1.0);
  return out;
}

Health checkHealth(const AgentMetrics& m, std::chrono::steady_clock::time_point now, std::chrono::seconds window) {
  const bool connected = m.brokerConnected.value() == 1;
  const std::int64_t lastNs = m.lastSuccessfulPollMonotonicNs.load(std::memory_order_relaxed);
  std::string pollText;
  bool recent = false;
  if (lastNs == INT64_MIN) {
    pollText = "no successful poll yet";
  } else {
    const auto age = now.time_since_epoch() - std::chrono::nanoseconds(lastNs);
    const auto ageSeconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    recent = age <= window;
    pollText = recent ? fmt::format("last successful poll {} s ago", ageSeconds)
                      : fmt::format("no successful poll for {} s", ageSeconds);
  }
  if (connected && recent) return {true, fmt::format("ok: broker connected, {}", pollText)};
  std::string reasons;
  if (!connected) reasons = "broker not connected";
  if (!recent) reasons += fmt::format("{}{}", reasons.empty() ? "" : "; ", pollText);
  return {false, std::move(reasons)};
}

}  // namespace metrics
