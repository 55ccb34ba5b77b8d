#include "cmd/agent/check.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/agent/http_post.h"
#include "cmd/agent/nats_connection.h"
#include "cmd/agent/state_file.h"
#include "cmd/agent/stt_client.h"
#include "cmd/agent/stt_records.h"
#include "internal/config/config.h"
#include "internal/config/config_keys.h"
#include "internal/metrics/metrics_server.h"
#include "internal/url/url.h"

namespace agent {
namespace {

/// A setting's value as listed: "(not set)" for an empty text.
std::string_view shown(std::string_view value) { return value.empty() ? "(not set)" : value; }

void appendSettings(CheckReport& report, const config::Config& cfg) {
  for (const config::KeyRow& row : config::configKeys()) {
    std::string value;
    if (row.shown == config::Shown::Secret) {
      // Whether a secret is set, never what it is.
      value = config::settingText(row, cfg).empty() ? "" : std::string(url::kMaskedSecret);
    } else {
      value = config::settingText(row, cfg, row.shown == config::Shown::Url ? &url::maskCredentials : nullptr);
    }
    report.add(logging::Level::Info, fmt::format("setting {}: {}", row.name, shown(value)));
  }
}

/// One line per key of the file that no setting reads; it changes no verdict.
void appendUnknownKeys(CheckReport& report, const std::vector<config::UnknownKey>& keys) {
  for (const config::UnknownKey& key : keys) {
    report.add(logging::Level::Warn, fmt::format("warning: unknown key \"{}\" (line {})", key.name, key.line));
  }
}

/// The poll's verdict: "ok, N jobs" or why not.
sys::Result<std::string> checkPoll(const STTClient& stt) {
  auto jobs = stt.pollJobs();
  if (jobs) return fmt::format("ok, {} jobs", jobs->entries().size());
  const STTError& error = jobs.error();
  switch (error.kind) {
    case STTErrorKind::Refused:
    case STTErrorKind::Busy:
    case STTErrorKind::Rejected:
      return sys::fail(fmt::format("answered with status {}", error.status));
    case STTErrorKind::Undecodable:
      return sys::fail(fmt::format("reply is not a job list: {}", error.text));
    case STTErrorKind::NotFormed:
    case STTErrorKind::Failed:
      break;
  }
  return sys::fail(error.text);
}

/// The state file as a run would open it, without taking it: a document a
/// run could not parse passes (the run puts it aside) but is named.
sys::Result<std::string> checkStateFile(const std::string& path) {
  auto text = StateFile::probe(path);
  if (!text) return std::unexpected(text.error());
  std::string verdict = "ok (readable, writable, not locked)";
  if (text->empty()) return verdict;
  if (auto tasks = decodeStateFile(*text); !tasks) {
    verdict += fmt::format("; a run puts it aside as unreadable: {}", tasks.error().text);
  }
  return verdict;
}

/// What a run rejects of the STT service's settings only once it polls: the
/// poll request, formed as the cycle forms it, judged by the checks post()
/// makes before it contacts anyone. A URL that is not formed ends a run at its
/// first poll; a header that would break the request fails every poll. The
/// poll's one header taken from the configuration is `X-User`. Nothing when
/// the request can go out.
std::optional<std::string> pollRequestFault(const config::STTServiceConfig& settings) {
  const STTClient stt(settings);
  const HttpRequest poll = stt.pollRequest();
  if (auto fault = urlFault(poll.url)) return fmt::format("stt_service.host: {}", fault->text);
  if (auto fault = headerFault(poll.headers)) return fmt::format("stt_service.username: {}", *fault);
  return std::nullopt;
}

/// Reads the configuration, listing the unknown keys, and gives the
/// configuration's verdict line: what ReadConfig rejects, and what a run
/// would reject at its first poll.
sys::Result<config::Config> readConfiguration(logging::Logger& logger, std::string_view cfgPath, CheckReport& report) {
  std::vector<config::UnknownKey> unknownKeys;
  auto cfg = config::ReadConfig(logger, cfgPath, &unknownKeys);
  if (cfg) {
    if (auto fault = pollRequestFault(cfg->STTService)) cfg = sys::fail(std::move(*fault));
  }
  appendUnknownKeys(report, unknownKeys);
  if (!cfg) {
    report.verdict("configuration", std::unexpected(cfg.error()));
  } else {
    report.verdict("configuration", std::string("ok"));
  }
  return cfg;
}

}  // namespace

void CheckReport::add(logging::Level level, std::string text) { lines.push_back({level, std::move(text)}); }

void CheckReport::verdict(std::string_view what, const sys::Result<std::string>& result) {
  if (result) {
    add(logging::Level::Info, fmt::format("check {}: {}", what, *result));
  } else {
    add(logging::Level::Error, fmt::format("check {}: FAILED: {}", what, result.error().text));
    status = 1;
  }
}

std::string CheckReport::text(bool priorityPrefix) const {
  std::string out;
  for (const Line& line : lines) {
    if (priorityPrefix) out += logging::priorityPrefix(line.level);
    out += line.text;
    out += '\n';
  }
  return out;
}

CheckReport runConfigCheck(logging::Logger& logger, std::string_view cfgPath) {
  CheckReport report;
  auto cfg = readConfiguration(logger, cfgPath, report);
  if (!cfg) return report;
  // What a run meets before it contacts anyone, under the user the check
  // runs as: the service's own, when run before the service starts.
  if (!cfg->State.File.empty()) {
    report.verdict(fmt::format("state file {}", cfg->State.File), checkStateFile(cfg->State.File));
  }
  if (!cfg->Metrics.Listen.empty()) {
    auto formed = metrics::checkListenAddress(cfg->Metrics.Listen);
    report.verdict(fmt::format("metrics listen {}", cfg->Metrics.Listen),
                   formed ? sys::Result<std::string>("ok (well formed, not bound)") : std::unexpected(formed.error()));
  }
  return report;
}

CheckReport runCheck(logging::Logger& logger, std::string_view cfgPath, const STTLimits& limits) {
  CheckReport report;
  auto cfg = readConfiguration(logger, cfgPath, report);
  if (!cfg) return report;
  appendSettings(report, *cfg);

  auto nc = openNatsConnection(natsSettings(cfg->Nats, cfg->STTService.Username));
  if (nc) nc->reset();  // closed at once
  report.verdict(fmt::format("broker {}", natsServersForLog(cfg->Nats)),
                 nc ? sys::Result<std::string>("ok") : std::unexpected(nc.error()));

  report.verdict(fmt::format("stt service {}/poll_all", url::maskCredentials(cfg->STTService.Host)),
                 checkPoll(STTClient(cfg->STTService, limits)));

  if (!cfg->State.File.empty()) {
    report.verdict(fmt::format("state file {}", cfg->State.File), checkStateFile(cfg->State.File));
  }

  if (!cfg->Metrics.Listen.empty()) {
    auto listener = metrics::bindListener(cfg->Metrics.Listen);
    report.verdict(fmt::format("metrics listen {}", cfg->Metrics.Listen),
                   listener ? sys::Result<std::string>("ok") : std::unexpected(listener.error()));
  }
  return report;
}

}  // namespace agent
