/*
 * Checks how the metrics object is rendered as Prometheus text, and how health and liveness are
 * judged from that same object. The rendering tests record values, render, and look up lines or
 * sample values as strings, so the number format is tested too; promtool then judges whole
 * outputs, and one test renders while another thread writes. The health tests pass in a fixed
 * present and place polls and cycles at chosen ages before it, so windows of seconds are tested to
 * the millisecond without waiting.
 */
#include "internal/metrics/metrics.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/prometheus.h"

namespace {

using namespace std::chrono_literals;

// getline() drops the line ends, and the newline that closes the text adds no empty last element.
// Empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool hasLine(const std::string& text, const std::string& line) {
  for (const auto& l : lines(text)) {
    if (l == line) return true;
  }
  return false;
}

/// The value written on the sample line that starts with `series` and a space.
std::string sampleValue(const std::string& text, const std::string& series) {
  for (const auto& l : lines(text)) {
    // The space ends the name, so a series does not match a longer one that begins the same way.
    // HELP and TYPE lines start with "#" and cannot match either.
    if (l.starts_with(series + " ")) return l.substr(series.size() + 1);
  }
  // Not a number, so a missing series fails a text comparison visibly, and std::stod or
  // std::stoull throws on it.
  return "<missing>";
}

// A series that appears with its first event gives Prometheus no earlier zero to count the
// increase from, so the label values have to be present at 0 from the first rendering.
TEST(Metrics, EverySeriesIsThereFromTheStartWithZero) {
  metrics::AgentMetrics m("0.1.0");
  const std::string text = metrics::renderMetrics(m);
  // A selection of the output: for each histogram it names two finite bounds and +Inf, and other
  // buckets are left out. build_info is the one sample here that starts at 1, as its content is in
  // its labels.
  const char* expected[] = {
      "# HELP transcription_agent_cycles_total Poll cycles run since start.",
      "# TYPE transcription_agent_cycles_total counter",
      "transcription_agent_cycles_total 0",
      "# TYPE transcription_agent_polls_total counter",
      "transcription_agent_polls_total{outcome=\"ok\"} 0",
      "transcription_agent_polls_total{outcome=\"refused\"} 0",
      "transcription_agent_polls_total{outcome=\"failed\"} 0",
      "transcription_agent_polls_total{outcome=\"undecodable\"} 0",
      "transcription_agent_handovers_total{outcome=\"ok\"} 0",
      "transcription_agent_handovers_total{outcome=\"failed\"} 0",
      "transcription_agent_removals_total{outcome=\"ok\"} 0",
      "transcription_agent_removals_total{outcome=\"failed\"} 0",
      "transcription_agent_task_requests_total{outcome=\"task\"} 0",
      "transcription_agent_task_requests_total{outcome=\"none_left\"} 0",
      "transcription_agent_task_requests_total{outcome=\"refused\"} 0",
      "transcription_agent_task_requests_total{outcome=\"failed\"} 0",
      "transcription_agent_late_task_replies_total{outcome=\"task\"} 0",
      "transcription_agent_late_task_replies_total{outcome=\"ignored\"} 0",
      "transcription_agent_uploads_total{outcome=\"ok\"} 0",
      "transcription_agent_uploads_total{outcome=\"failed\"} 0",
      "transcription_agent_uploads_total{outcome=\"given_up\"} 0",
      "# TYPE transcription_agent_upload_bytes_total counter",
      "transcription_agent_upload_bytes_total 0",
      "# TYPE transcription_agent_tasks_given_up_total counter",
      "transcription_agent_tasks_given_up_total{reason=\"refused\"} 0",
      "transcription_agent_tasks_given_up_total{reason=\"attempts\"} 0",
      "transcription_agent_tasks_given_up_total{reason=\"failed_job\"} 0",
      "transcription_agent_tasks_given_up_total{reason=\"vanished\"} 0",
      "transcription_agent_tasks_given_up_total{reason=\"queue_full\"} 0",
      "transcription_agent_tasks_given_up_total{reason=\"bad_name\"} 0",
      "# TYPE transcription_agent_uploads_again_total counter",
      "transcription_agent_uploads_again_total{cause=\"failed_job\"} 0",
      "transcription_agent_uploads_again_total{cause=\"vanished\"} 0",
      "# TYPE transcription_agent_broker_connected gauge",
      "transcription_agent_broker_connected 0",
      "# TYPE transcription_agent_held_tasks gauge",
      "transcription_agent_held_tasks 0",
      "# TYPE transcription_agent_tasks_in_custody gauge",
      "transcription_agent_tasks_in_custody{state=\"held\"} 0",
      "transcription_agent_tasks_in_custody{state=\"at_service\"} 0",
      "# TYPE transcription_agent_stt_busy gauge",
      "transcription_agent_stt_busy 0",
      "# TYPE transcription_agent_state_file_writes_total counter",
      "transcription_agent_state_file_writes_total{file=\"state\",outcome=\"ok\"} 0",
      "transcription_agent_state_file_writes_total{file=\"state\",outcome=\"failed\"} 0",
      "transcription_agent_state_file_writes_total{file=\"late_reply\",outcome=\"ok\"} 0",
      "transcription_agent_state_file_writes_total{file=\"late_reply\",outcome=\"failed\"} 0",
      "# TYPE transcription_agent_jobs gauge",
      "transcription_agent_jobs{status=\"waiting\"} 0",
      "transcription_agent_jobs{status=\"in_progress\"} 0",
      "transcription_agent_jobs{status=\"done\"} 0",
      "transcription_agent_jobs{status=\"failed\"} 0",
      "# TYPE transcription_agent_last_successful_poll_timestamp_seconds gauge",
      "transcription_agent_last_successful_poll_timestamp_seconds 0",
      "# TYPE transcription_agent_cycle_duration_seconds histogram",
      "transcription_agent_cycle_duration_seconds_bucket{le=\"0.005\"} 0",
      "transcription_agent_cycle_duration_seconds_bucket{le=\"300\"} 0",
      "transcription_agent_cycle_duration_seconds_bucket{le=\"+Inf\"} 0",
      "transcription_agent_cycle_duration_seconds_sum 0",
      "transcription_agent_cycle_duration_seconds_count 0",
      "# TYPE transcription_agent_oldest_unfinished_job_seconds gauge",
      "transcription_agent_oldest_unfinished_job_seconds 0",
      "# TYPE transcription_agent_upload_duration_seconds histogram",
      "transcription_agent_upload_duration_seconds_bucket{le=\"0.1\"} 0",
      "transcription_agent_upload_duration_seconds_bucket{le=\"1800\"} 0",
      "transcription_agent_upload_duration_seconds_bucket{le=\"+Inf\"} 0",
      "transcription_agent_upload_duration_seconds_sum 0",
      "transcription_agent_upload_duration_seconds_count 0",
      "# TYPE transcription_agent_build_info gauge",
      "transcription_agent_build_info{version=\"0.1.0\",revision=\"unknown\"} 1",
  };
  for (const char* line : expected) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(hasLine(text, line)) << text;
  }
  // Each family is announced once, and every other line is a sample.
  int help = 0;
  int type = 0;
  for (const auto& l : lines(text)) {
    help += l.starts_with("# HELP ");
    type += l.starts_with("# TYPE ");
    if (!l.starts_with("# ")) {
      EXPECT_TRUE(l.starts_with("transcription_agent_")) << l;
    }
  }
  // Counts families and not series: the state and late reply file writes, for instance, share one
  // family and differ in the `file` label. A new family has to raise both numbers.
  EXPECT_EQ(help, 21);
  EXPECT_EQ(type, 21);
  EXPECT_TRUE(text.ends_with("\n"));
}

// Neighbours within a family get different values or stay untouched at 0, so a count rendered
// under the wrong label shows.
TEST(Metrics, CountsShowUnderTheirOwnSeries) {
  metrics::AgentMetrics m("0.1.0");
  m.cycles.add(7);
  m.polls.refused.add();
  m.polls.undecodable.add(2);
  m.handovers.ok.add(3);
  m.removals.failed.add();
  m.taskRequests.noneLeft.add(4);
  m.uploads.givenUp.add();
  // Does not fit in 32 bits, so the counter has to be wider, and the text must keep all digits
  // instead of an exponent.
  m.uploadBytes.add(123456789012);
  m.brokerConnected.set(1);
  m.heldTasks.set(3);
  m.tasksInCustody.atService.set(5);
  m.tasksGivenUp.vanished.add(2);
  m.uploadsAgain.failedJob.add();
  m.sttBusy.set(1);
  m.stateFileWrites.failed.add(2);
  m.lateReplyFileWrites.ok.add(3);
  // One call does several things: it adds 1 to polls.ok, which this test does not touch otherwise,
  // sets the four job gauges and stores the wall-clock time. 1712345678901 ms is rendered in
  // seconds as 1712345678.901, with the milliseconds kept. The steady-clock time is the one
  // checkHealth() measures ages from.
  m.recordSuccessfulPoll({.waiting = 1, .inProgress = 2, .done = 3, .failed = 4000},
                         std::chrono::system_clock::time_point(1712345678901ms), std::chrono::steady_clock::now());
  const std::string text = metrics::renderMetrics(m);
  struct Case {
    const char* series;
    const char* value;
  } cases[] = {
      {"transcription_agent_cycles_total", "7"},
      {"transcription_agent_polls_total{outcome=\"ok\"}", "1"},
      {"transcription_agent_polls_total{outcome=\"refused\"}", "1"},
      {"transcription_agent_polls_total{outcome=\"failed\"}", "0"},
      {"transcription_agent_polls_total{outcome=\"undecodable\"}", "2"},
      {"transcription_agent_handovers_total{outcome=\"ok\"}", "3"},
      {"transcription_agent_removals_total{outcome=\"failed\"}", "1"},
      {"transcription_agent_removals_total{outcome=\"ok\"}", "0"},
      {"transcription_agent_task_requests_total{outcome=\"none_left\"}", "4"},
      {"transcription_agent_uploads_total{outcome=\"given_up\"}", "1"},
      {"transcription_agent_upload_bytes_total", "123456789012"},
      {"transcription_agent_broker_connected", "1"},
      {"transcription_agent_held_tasks", "3"},
      {"transcription_agent_tasks_in_custody{state=\"at_service\"}", "5"},
      {"transcription_agent_tasks_given_up_total{reason=\"vanished\"}", "2"},
      {"transcription_agent_uploads_again_total{cause=\"failed_job\"}", "1"},
      {"transcription_agent_stt_busy", "1"},
      {"transcription_agent_state_file_writes_total{file=\"state\",outcome=\"ok\"}", "0"},
      {"transcription_agent_state_file_writes_total{file=\"state\",outcome=\"failed\"}", "2"},
      {"transcription_agent_state_file_writes_total{file=\"late_reply\",outcome=\"ok\"}", "3"},
      {"transcription_agent_jobs{status=\"waiting\"}", "1"},
      {"transcription_agent_jobs{status=\"in_progress\"}", "2"},
      {"transcription_agent_jobs{status=\"done\"}", "3"},
      {"transcription_agent_jobs{status=\"failed\"}", "4000"},
      {"transcription_agent_last_successful_poll_timestamp_seconds", "1712345678.901"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(sampleValue(text, c.series), c.value);
  }
}

TEST(Metrics, HistogramBucketsAreCumulativeAndBoundsInclusive) {
  metrics::AgentMetrics m("0.1.0");
  // Each bucket counts the observations up to its bound: 0.001 and 0.005 make 2 at 0.005, 0.0051
  // makes 3 at 0.01, 4.0 makes 4 at 5, and 299.0 makes 5 at 300. 1000.0 shows in +Inf, which
  // therefore equals the total of 6.
  for (double s : {0.001, 0.005, 0.0051, 4.0, 299.0, 1000.0}) m.cycleDuration.observe(s);
  const std::string text = metrics::renderMetrics(m);
  struct Case {
    const char* le;
    const char* count;
  } cases[] = {
      {"0.005", "2"},  // 0.005 itself falls in the bucket whose bound it is
      {"0.01", "3"},  {"2.5", "3"}, {"5", "4"}, {"120", "4"}, {"300", "5"}, {"+Inf", "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.le);
    EXPECT_EQ(sampleValue(text, fmt::format("transcription_agent_cycle_duration_seconds_bucket{{le=\"{}\"}}", c.le)),
              c.count);
  }
  EXPECT_EQ(sampleValue(text, "transcription_agent_cycle_duration_seconds_count"), "6");
  // 0.0111 + 4 + 299 + 1000 = 1303.0111; binary fractions make the sum inexact, so it is compared
  // with a tolerance and not as text.
  EXPECT_NEAR(std::stod(sampleValue(text, "transcription_agent_cycle_duration_seconds_sum")), 1303.0111, 1e-9);
}

TEST(Metrics, BuildInfoCarriesVersionAndRevisionEscaped) {
  struct Case {
    const char* name;
    const char* version;
    const char* revision;
    const char* line;
  };
  const Case cases[] = {
      {"plain", "0.1.0", "5c773a5", R"(transcription_agent_build_info{version="0.1.0",revision="5c773a5"} 1)"},
      {"no checkout", "0.1.0", "unknown", R"(transcription_agent_build_info{version="0.1.0",revision="unknown"} 1)"},
      {"odd bytes", "1.0-\"odd\"\\build\nline", "a\"b",
       R"(transcription_agent_build_info{version="1.0-\"odd\"\\build\nline",revision="a\"b"} 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::AgentMetrics m(c.version, c.revision);
    EXPECT_TRUE(hasLine(metrics::renderMetrics(m), c.line)) << metrics::renderMetrics(m);
  }
}

TEST(Metrics, UploadDurationHasItsOwnBucketsAndTheOldestJobItsGauge) {
  metrics::AgentMetrics m("0.1.0");
  // 0.05 and 0.1 fall in the 0.1 bucket, 45.0 first counts at 60, and 3600.0 lies above 1800 and
  // shows in +Inf, so the counts run 2, 2, 3, 3, 4. The sum is 0.05 + 0.1 + 45 + 3600 = 3645.15.
  for (double s : {0.05, 0.1, 45.0, 3600.0}) m.uploadDuration.observe(s);
  m.oldestUnfinishedJob.set(93.5);
  const std::string text = metrics::renderMetrics(m);
  struct Case {
    const char* series;
    const char* value;
  } cases[] = {
      {R"(transcription_agent_upload_duration_seconds_bucket{le="0.1"})", "2"},
      {R"(transcription_agent_upload_duration_seconds_bucket{le="30"})", "2"},
      {R"(transcription_agent_upload_duration_seconds_bucket{le="60"})", "3"},
      {R"(transcription_agent_upload_duration_seconds_bucket{le="1800"})", "3"},
      {R"(transcription_agent_upload_duration_seconds_bucket{le="+Inf"})", "4"},
      {"transcription_agent_upload_duration_seconds_count", "4"},
      {"transcription_agent_upload_duration_seconds_sum", "3645.15"},
      {"transcription_agent_oldest_unfinished_job_seconds", "93.5"},
      // Untouched by uploads.
      {"transcription_agent_cycle_duration_seconds_count", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(sampleValue(text, c.series), c.value);
  }
  EXPECT_EQ(sampleValue(metrics::renderMetrics(metrics::AgentMetrics("0.1.0")),
                        "transcription_agent_oldest_unfinished_job_seconds"),
            "0");
}

TEST(Metrics, PromtoolAcceptsTheOutput) {
  metrics::AgentMetrics fresh("0.1.0");
  metrics::AgentMetrics busy("0.1.0-3-gabcdef");
  busy.cycles.add(100);
  busy.polls.failed.add(5);
  busy.uploadBytes.add(1 << 30);
  busy.brokerConnected.set(1);
  busy.recordSuccessfulPoll({.done = 2}, std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  // 400.0 lies above the cycle bound of 300 and 2000.0 above the upload bound of 1800, so promtool
  // also sees histograms whose +Inf bucket exceeds the one at that bound.
  for (double s : {0.002, 0.3, 7.5, 400.0}) busy.cycleDuration.observe(s);
  for (double s : {0.2, 2000.0}) busy.uploadDuration.observe(s);
  busy.oldestUnfinishedJob.set(12.25);
  for (const auto* m : {&fresh, &busy}) {
    SCOPED_TRACE(m->version);
    const auto verdict = support::checkWithPromtool(metrics::renderMetrics(*m));
    EXPECT_EQ(verdict.status, 0) << verdict.output;
    EXPECT_EQ(verdict.output, "");
  }
}

// The writer updates the counter and the histogram without a pause while this thread renders 200
// times. Each rendering has to take the +Inf bucket and the count from one reading of the
// histogram: if it read them apart, an observation in between could make them differ.
TEST(Metrics, ReaderSeesCountsOnlyGrowAndHistogramCountMatchesInfBucket) {
  metrics::AgentMetrics m("0.1.0");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint64_t i = 0; !stop.load(); ++i) {
      m.cycles.add();
      m.cycleDuration.observe(static_cast<double>(i % 400));
    }
  });
  std::uint64_t last = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string text = metrics::renderMetrics(m);
    const std::uint64_t cycles = std::stoull(sampleValue(text, "transcription_agent_cycles_total"));
    // Equal is allowed, as the writer may not have run between two renderings. An ASSERT here
    // would return past the join below, and destroying a thread that is still joinable ends the
    // program.
    EXPECT_GE(cycles, last);
    last = cycles;
    EXPECT_EQ(sampleValue(text, "transcription_agent_cycle_duration_seconds_bucket{le=\"+Inf\"}"),
              sampleValue(text, "transcription_agent_cycle_duration_seconds_count"));
  }
  stop = true;
  writer.join();
}

struct HealthCase {
  const char* name;
  bool connected;
  std::optional<std::chrono::milliseconds> pollAge;  // none: never polled
  bool ok;
  const char* text;
};

TEST(Health, NeedsTheBrokerAndARecentPoll) {
  // The window is 15 s with its end included: 15000 ms passes and 15001 ms fails. Ages are cut to
  // whole seconds, so 3400 ms reads 3 s and 15001 ms still reads 15 s. Each failing condition adds
  // its reason, the broker first, joined by "; ".
  const HealthCase cases[] = {
      {"fresh start", false, std::nullopt, false, "broker not connected; no successful poll yet"},
      {"connected, not polled yet", true, std::nullopt, false, "no successful poll yet"},
      {"connected, polled 3 s ago", true, 3400ms, true, "ok: broker connected, last successful poll 3 s ago"},
      {"connected, polled just inside the window", true, 15000ms, true,
       "ok: broker connected, last successful poll 15 s ago"},
      {"connected, polled just outside the window", true, 15001ms, false, "no successful poll for 15 s"},
      {"connected, polls stopped long ago", true, 300s, false, "no successful poll for 300 s"},
      {"broker lost, polled recently", false, 2s, false, "broker not connected"},
      {"broker lost, polls stopped", false, 42s, false, "broker not connected; no successful poll for 42 s"},
  };
  const auto now = std::chrono::steady_clock::time_point(1000h);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::AgentMetrics m("0.1.0");
    m.brokerConnected.set(c.connected ? 1 : 0);
    // The age that is judged comes from the steady time; the wall-clock argument is the real
    // present and has no tie to `now`.
    if (c.pollAge) m.recordSuccessfulPoll({}, std::chrono::system_clock::now(), now - *c.pollAge);
    const auto health = metrics::checkHealth(m, now);
    EXPECT_EQ(health.ok, c.ok);
    EXPECT_EQ(health.text, c.text);
  }
}

namespace cycles {

const auto kNow = std::chrono::steady_clock::time_point(1000h);

/// A moment before kNow.
std::chrono::steady_clock::time_point ago(std::chrono::milliseconds age) { return kNow - age; }

// Both ages count back from kNow, so a poll made within the cycle has the smaller one. At 600 s
// against 600.1 s the poll came 100 ms after the start, and the cycle stays ready far beyond the
// 15 s window. At 600 s against 500 s the poll came before the cycle, so its own age decides and
// fails. A lost broker makes the result not ready even in a cycle that polled well.
TEST(Health, ACycleBusySinceASuccessfulPollIsReady) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> pollAge;        // none: never polled
    std::optional<std::chrono::milliseconds> cycleStartAge;  // none: between cycles
    bool connected;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {"long upload after a successful poll", 600s, 600100ms, true, true,
       "ok: broker connected, in a cycle for 600 s that began with a successful poll"},
      {"long upload, broker lost", 600s, 600100ms, false, false, "broker not connected"},
      {"cycle whose poll failed, the last good one before it", 600s, 500s, true, false, "no successful poll for 600 s"},
      {"stale poll between cycles", 600s, std::nullopt, true, false, "no successful poll for 600 s"},
      {"cycle in progress, never polled", std::nullopt, 20s, true, false, "no successful poll yet"},
      {"recent poll inside a short cycle", 1s, 1100ms, true, true,
       "ok: broker connected, last successful poll 1 s ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::AgentMetrics m("0.1.0");
    m.brokerConnected.set(c.connected ? 1 : 0);
    if (c.cycleStartAge) {
      // The earlier cycle ends 5 s before this one starts, and the calls follow that order; ending
      // it after the start would close the cycle under test.
      m.cycleEnded(ago(*c.cycleStartAge + 5s));
      m.cycleStarted(ago(*c.cycleStartAge));
    }
    if (c.pollAge) m.recordSuccessfulPoll({}, std::chrono::system_clock::now(), ago(*c.pollAge));
    const auto health = metrics::checkHealth(m, kNow);
    EXPECT_EQ(health.ok, c.ok);
    EXPECT_EQ(health.text, c.text);
  }
}

// Two unanswered calls change nothing, the third in a row fails the check, and one answer clears
// the run. The message gives the length of the run: with one answer followed by four misses it
// says 4, not 5.
TEST(Health, NotReadyWhileTheCoreLeavesThreeCallsInARowUnanswered) {
  struct Case {
    const char* name;
    std::vector<bool> calls;  // answered or not, in order
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {"no call yet", {}, true, "ok: broker connected, last successful poll 1 s ago"},
      {"two unanswered", {false, false}, true, "ok: broker connected, last successful poll 1 s ago"},
      {"three unanswered", {false, false, false}, false, "core did not answer the last 3 calls"},
      {"four unanswered", {true, false, false, false, false}, false, "core did not answer the last 4 calls"},
      {"an answer after them", {false, false, false, true}, true, "ok: broker connected, last successful poll 1 s ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::AgentMetrics m("0.1.0");
    m.brokerConnected.set(1);
    // Broker and poll are both in order, so the core calls alone decide the result.
    m.recordSuccessfulPoll({}, std::chrono::system_clock::now(), ago(1s));
    for (const bool answered : c.calls) m.recordCoreCall(answered);
    const auto health = metrics::checkHealth(m, kNow);
    EXPECT_EQ(health.ok, c.ok);
    EXPECT_EQ(health.text, c.text);
  }
}

// Broker and polls are left unset here, and the loop can still count as alive. A running cycle
// passes even after an hour, while between cycles the next one has to start within 15 s of the
// last end, 15000 ms included. Before the first cycle there is no end to measure from, so the
// answer is "starting".
TEST(Health, TheLoopIsAliveWhileStartingInACycleOrWaitingItsTurn) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> lastEndAge;  // none: no cycle ended yet
    std::optional<std::chrono::milliseconds> startAge;    // none: not in a cycle
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {"starting (connecting to the broker)", std::nullopt, std::nullopt, true, "ok: starting"},
      {"first cycle", std::nullopt, 2s, true, "ok: in a cycle for 2 s"},
      {"a long cycle", 3700s, 3600s, true, "ok: in a cycle for 3600 s"},
      {"waiting its turn", 4900ms, std::nullopt, true, "ok: waiting, last cycle ended 4 s ago"},
      {"waiting, just inside the window", 15000ms, std::nullopt, true, "ok: waiting, last cycle ended 15 s ago"},
      {"no cycle started in time", 15001ms, std::nullopt, false, "no cycle started for 15 s"},
      {"loop stuck for long", 600s, std::nullopt, false, "no cycle started for 600 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::AgentMetrics m("0.1.0");
    // With both ages set, the end is older than the start (3700 s against 3600 s), so it belongs
    // to the cycle before and the loop counts as busy.
    if (c.lastEndAge) m.cycleEnded(ago(*c.lastEndAge));
    if (c.startAge) m.cycleStarted(ago(*c.startAge));
    const auto health = metrics::checkLiveness(m, kNow);
    EXPECT_EQ(health.ok, c.ok);
    EXPECT_EQ(health.text, c.text);
  }
}

}  // namespace cycles

}  // namespace
