// What a busy STT service (429, 503) makes the agent wait for: when uploads
// and polls may be made again, and when a busy spell begins and ends.
#include "cmd/agent/busy_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "internal/metrics/metrics.h"

namespace {

using namespace std::chrono_literals;
using agent::BusyService;
using Clock = std::chrono::steady_clock;

/// The start of the first cycle of a case.
const Clock::time_point kStart = Clock::time_point{} + 1000h;

Clock::time_point at(Clock::duration offset) { return kStart + offset; }

/// What happens to the service's state, in order.
struct Event {
  enum Kind { UploadBusy, UploadAccepted, PollBusy } kind;
  /// The start of the cycle it happens in, from kStart.
  Clock::duration at = 0s;
  /// The reply's Retry-After, for a busy answer.
  std::optional<std::chrono::seconds> retryAfter = std::nullopt;
  /// For UploadBusy: the wait a new spell reports (nothing within a spell);
  /// for UploadAccepted: 1 when it ends a spell, else nothing.
  std::optional<std::chrono::seconds> returns = std::nullopt;
};

/// What a cycle starting at `at` may do once the events have happened.
struct Probe {
  Clock::duration at;
  bool uploads;
  bool polls;
};

struct Case {
  const char* name;
  std::vector<Event> events;
  std::vector<Probe> probes;
  bool inSpell;
};

TEST(BusyService, WaitsAsTheServiceAsks) {
  const auto busyUpload = [](Clock::duration when, std::optional<std::chrono::seconds> retryAfter,
                             std::optional<std::chrono::seconds> returns) {
    return Event{.kind = Event::UploadBusy, .at = when, .retryAfter = retryAfter, .returns = returns};
  };
  const auto accepted = [](Clock::duration when, bool endsSpell) {
    return Event{.kind = Event::UploadAccepted, .at = when, .returns = endsSpell ? std::optional(1s) : std::nullopt};
  };
  const auto busyPoll = [](Clock::duration when, std::optional<std::chrono::seconds> retryAfter) {
    return Event{.kind = Event::PollBusy, .at = when, .retryAfter = retryAfter};
  };
  const Case cases[] = {
      {"nothing busy: everything open", {}, {{0s, true, true}}, false},
      {"an upload answered with Retry-After 20 holds uploads for 20 s, not polls",
       {busyUpload(0s, 20s, 20s)},
       {{0s, false, true}, {5s, false, true}, {15s, false, true}, {20s - 1ns, false, true}, {20s, true, true}},
       true},
      {"an upload answered without Retry-After holds the rest of its cycle only",
       {busyUpload(0s, std::nullopt, 0s)},
       {{0s, false, true}, {1ms, true, true}, {5s, true, true}},
       true},
      {"Retry-After 0 asks no wait", {busyUpload(0s, 0s, 0s)}, {{0s, false, true}, {5s, true, true}}, true},
      {"a Retry-After below 0 asks no wait", {busyUpload(0s, -30s, 0s)}, {{0s, false, true}, {5s, true, true}}, true},
      {"a wait beyond an hour is cut to an hour",
       {busyUpload(0s, 86'400s, 3600s)},
       {{3595s, false, true}, {3600s, true, true}},
       true},
      {"a busy answer within a spell moves the wait and begins no spell",
       {busyUpload(0s, 20s, 20s), busyUpload(20s, 6s, std::nullopt)},
       {{25s, false, true}, {26s, true, true}},
       true},
      {"a shorter wait within a spell counts from its own answer",
       {busyUpload(0s, 20s, 20s), busyUpload(20s, std::nullopt, std::nullopt)},
       {{20s, false, true}, {25s, true, true}},
       true},
      {"an accepted upload ends the spell", {busyUpload(0s, 5s, 5s), accepted(5s, true)}, {{5s, true, true}}, false},
      {"an accepted upload outside a spell ends none", {accepted(0s, false)}, {{0s, true, true}}, false},
      {"after a spell ends, a busy answer begins a new one and reports its wait",
       {busyUpload(0s, 5s, 5s), accepted(5s, true), accepted(10s, false), busyUpload(15s, 7s, 7s)},
       {{20s, false, true}, {22s, true, true}},
       true},
      {"a poll answered with Retry-After 12 holds polls for 12 s, not uploads",
       {busyPoll(0s, 12s)},
       {{0s, true, false}, {10s, true, false}, {12s, true, true}},
       false},
      {"a poll answered without Retry-After holds nothing", {busyPoll(0s, std::nullopt)}, {{0s, true, true}}, false},
      {"a poll's wait beyond 5 min is cut to 5 min",
       {busyPoll(0s, 3600s)},
       {{295s, true, false}, {300s, true, true}},
       false},
      {"a poll answered busy begins no spell", {busyPoll(0s, 12s), accepted(15s, false)}, {{15s, true, true}}, false},
      {"the poll's and the uploads' waits run apart",
       {busyUpload(0s, 10s, 10s), busyPoll(5s, 30s)},
       {{5s, false, false}, {10s, true, false}, {35s, true, true}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusyService busy;
    for (const Event& event : c.events) {
      switch (event.kind) {
        case Event::UploadBusy:
          EXPECT_EQ(busy.uploadBusy(at(event.at), event.retryAfter), event.returns);
          break;
        case Event::UploadAccepted:
          EXPECT_EQ(busy.uploadAccepted(), event.returns.has_value());
          break;
        case Event::PollBusy:
          busy.pollBusy(at(event.at), event.retryAfter);
          break;
      }
    }
    for (const Probe& probe : c.probes) {
      SCOPED_TRACE(std::chrono::duration<double>(probe.at).count());
      EXPECT_EQ(busy.uploadsOpen(at(probe.at)), probe.uploads);
      EXPECT_EQ(busy.pollsOpen(at(probe.at)), probe.polls);
      EXPECT_EQ(busy.waiting(at(probe.at)), !probe.uploads || !probe.polls);
    }
    EXPECT_EQ(busy.inSpell(), c.inSpell);
  }
}

TEST(BusyService, TheGaugeShowsTheWaitAsItsHolderEnds) {
  BusyService busy;
  metrics::Gauge gauge;
  {
    const agent::BusyGauge held(busy, gauge, at(0s));
    (void)busy.uploadBusy(at(0s), std::nullopt);
    EXPECT_EQ(gauge.value(), 0) << "set as the cycle ends, not before";
  }
  EXPECT_EQ(gauge.value(), 1);
  { const agent::BusyGauge held(busy, gauge, at(5s)); }
  EXPECT_EQ(gauge.value(), 0) << "the next cycle may upload again";
  {
    const agent::BusyGauge held(busy, gauge, at(5s));
    busy.pollBusy(at(5s), 10s);
  }
  EXPECT_EQ(gauge.value(), 1);
  { const agent::BusyGauge held(busy, gauge, at(15s)); }
  EXPECT_EQ(gauge.value(), 0);
}

}  // namespace
