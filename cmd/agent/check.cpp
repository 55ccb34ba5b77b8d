#include "cmd/agent/check.h"

#include <fmt/format.h>

#include <iterator>

#include "cmd/agent/nats_connection.h"
#include "cmd/agent/stt_records.h"
#include "internal/config/config.h"
#include "internal/metrics/metrics_server.h"

namespace agent {
namespace {

/// A setting's value as listed: "(not set)" for an empty text.
std::string_view shown(std::string_view value) { return value.empty() ? "(not set)" : value; }

void appendSettings(std::string& out, const config::Config& cfg) {
  auto line = [&](std::string_view key, std::string_view value) {
    fmt::format_to(std::back_inserter(out), "setting {}: {}\n", key, value);
  };
  line("nats.host", shown(natsHostForLog(cfg.Nats.Host)));
  line("nats.port", std::to_string(cfg.Nats.Port));
  line("stt_service.host", shown(cfg.STTService.Host));
  line("stt_service.username", shown(cfg.STTService.Username));
  // Which secrets are set, never what they are.
  auto secret = [](std::string_view value) { return std::string_view(value.empty() ? "(not set)" : "xxxxx"); };
  line("nats.servers", shown(natsServersForLog(cfg.Nats)));
  line("nats.user", shown(cfg.Nats.User));
  line("nats.password", secret(cfg.Nats.Password));
  line("nats.token", secret(cfg.Nats.Token));
  line("nats.credentials_file", shown(cfg.Nats.CredentialsFile));
  line("nats.nkey_seed", secret(cfg.Nats.NKeySeed));
  line("nats.tls.ca_file", shown(cfg.Nats.TLS.CAFile));
  line("nats.tls.cert_file", shown(cfg.Nats.TLS.CertFile));
  line("nats.tls.key_file", shown(cfg.Nats.TLS.KeyFile));
  line("stt_service.ca_file", shown(cfg.STTService.CAFile));
  line("stt_service.cert_file", shown(cfg.STTService.CertFile));
  line("stt_service.key_file", shown(cfg.STTService.KeyFile));
  line("stt_service.token", secret(cfg.STTService.Token));
  line("log.level", logging::levelName(cfg.Log.Level));
  line("metrics.listen", shown(cfg.Metrics.Listen));
}

/// The poll's verdict: "ok, N jobs" or why not.
sys::Result<std::string> checkPoll(const config::STTServiceConfig& stt, const SttLimits& limits) {
  auto reply = sendPollRequest(stt, limits);
  if (!reply) return sys::fail(reply.error().text);
  if (reply->status != 200) return sys::fail(fmt::format("answered with status {}", reply->status));
  auto entries = decodeTaskStates(reply->body);
  if (!entries) return sys::fail(fmt::format("reply is not a job list: {}", entries.error().text));
  return fmt::format("ok, {} jobs", entries->size());
}

}  // namespace

CheckReport runCheck(logging::Logger& logger, std::string_view cfgPath, const SttLimits& limits) {
  CheckReport report;
  std::string& out = report.text;
  auto verdict = [&](std::string_view what, const sys::Result<std::string>& result) {
    if (result) {
      fmt::format_to(std::back_inserter(out), "check {}: {}\n", what, *result);
    } else {
      fmt::format_to(std::back_inserter(out), "check {}: FAILED: {}\n", what, result.error().text);
      report.status = 1;
    }
  };

  auto cfg = config::ReadConfig(logger, cfgPath);
  if (!cfg) {
    verdict("configuration", std::unexpected(cfg.error()));
    return report;
  }
  verdict("configuration", std::string("ok"));
  appendSettings(out, *cfg);

  auto nc = openNatsConnection(natsSettings(cfg->Nats, cfg->STTService.Username));
  if (nc) nc->reset();  // closed at once
  verdict(fmt::format("broker {}", natsServersForLog(cfg->Nats)),
          nc ? sys::Result<std::string>("ok") : std::unexpected(nc.error()));

  verdict(fmt::format("stt service {}/poll_all", cfg->STTService.Host), checkPoll(cfg->STTService, limits));

  if (!cfg->Metrics.Listen.empty()) {
    auto listener = metrics::bindListener(cfg->Metrics.Listen);
    verdict(fmt::format("metrics listen {}", cfg->Metrics.Listen),
            listener ? sys::Result<std::string>("ok") : std::unexpected(listener.error()));
  }
  return report;
}

}  // namespace agent
