/*
 * Ties each dotted configuration key to the `Config` member it fills, in one constant table from
 * which the functions below answer. The decoder walks the rows through `configKeys` and writes
 * through their accessors, while the listing of unknown keys asks `isKnownKey` first and
 * `isKnownSection` next. Sections have no rows of their own: they exist only as prefixes of key
 * names. `settingText` goes the other way and turns a decoded field back into text.
 */
#include "internal/config/config_keys.h"

#include <fmt/format.h>

#include <type_traits>

namespace config {
namespace {

// Each row's field accessor only selects a member.
#define AT(member) ([](Config & c) -> auto& { return c.member; })

// Each name needs a dot, since the decoder splits at the last one: "nats.tls.ca_file" is key
// "ca_file" in section "nats.tls". The third column is only text; a missing key keeps the initial
// value from config.h, so change both together.
constexpr KeyRow kKeys[] = {
    {"nats.host", TextField{AT(Nats.Host)}, "empty", Shown::Url},
    {"nats.port", PortField{AT(Nats.Port)}, "0", Shown::Plain},
    {"nats.servers", TextListField{AT(Nats.Servers)}, "empty", Shown::Url},
    {"nats.user", TextField{AT(Nats.User)}, "empty", Shown::Plain},
    {"nats.password", TextField{AT(Nats.Password)}, "empty", Shown::Secret},
    {"nats.password_file", TextField{AT(Nats.PasswordFile)}, "empty", Shown::Plain},
    {"nats.token", TextField{AT(Nats.Token)}, "empty", Shown::Secret},
    {"nats.token_file", TextField{AT(Nats.TokenFile)}, "empty", Shown::Plain},
    {"nats.credentials_file", TextField{AT(Nats.CredentialsFile)}, "empty", Shown::Plain},
    {"nats.nkey_seed_file", TextField{AT(Nats.NKeySeedFile)}, "empty", Shown::Plain},
    {"nats.tls.ca_file", TextField{AT(Nats.TLS.CAFile)}, "system CAs", Shown::Plain},
    {"nats.tls.cert_file", TextField{AT(Nats.TLS.CertFile)}, "empty", Shown::Plain},
    {"nats.tls.key_file", TextField{AT(Nats.TLS.KeyFile)}, "empty", Shown::Plain},
    {"stt_service.host", TextField{AT(STTService.Host)}, "empty", Shown::Url},
    {"stt_service.username", TextField{AT(STTService.Username)}, "empty", Shown::Plain},
    {"stt_service.ca_file", TextField{AT(STTService.CAFile)}, "system CAs", Shown::Plain},
    {"stt_service.cert_file", TextField{AT(STTService.CertFile)}, "empty", Shown::Plain},
    {"stt_service.key_file", TextField{AT(STTService.KeyFile)}, "empty", Shown::Plain},
    {"stt_service.token_file", TextField{AT(STTService.TokenFile)}, "empty", Shown::Plain},
    {"stt_service.max_jobs", BoundedIntField{AT(STTService.MaxJobs), kMinJobs, kMaxJobs}, "1", Shown::Plain},
    {"stt_service.stuck_after", SecondsField{AT(STTService.StuckAfter)}, "0 (off)", Shown::Plain},
    {"stt_service.failed_job_retries", BoundedIntField{AT(STTService.FailedJobRetries), 0, kMaxFailedJobRetries}, "0",
     Shown::Plain},
    {"log.level", LevelField{AT(Log.Level)}, "`debug`", Shown::Plain},
    {"metrics.listen", TextField{AT(Metrics.Listen)}, "empty", Shown::Plain},
    {"state.file", TextField{AT(State.File)}, "empty (off)", Shown::Plain},
};

#undef AT

}  // namespace

// The span views static storage, so it and its rows stay valid after the call.
std::span<const KeyRow> configKeys() { return kKeys; }

bool isKnownKey(std::string_view name) {
  for (const KeyRow& row : kKeys) {
    if (row.name == name) return true;
  }
  return false;
}

bool isKnownSection(std::string_view name) {
  for (const KeyRow& row : kKeys) {
    // The size test keeps the index in range and rules out a full key. The dot test rejects
    // partial words: "nats.token" begins "nats.token_file", but '_' follows, so it is no section.
    if (row.name.size() > name.size() && row.name.starts_with(name) && row.name[name.size()] == '.') return true;
  }
  return false;
}

// The row's `Shown` mark is not consulted here: with a null `shown`, even a password comes back as
// it stands.
std::string settingText(const KeyRow& row, const Config& cfg, std::string (*shown)(std::string_view)) {
  const auto text = [shown](const std::string& value) { return shown != nullptr ? shown(value) : value; };
  // The accessors only select a member; nothing is written through them here.
  Config& fields = const_cast<Config&>(cfg);
  return std::visit(
      [&](auto field) -> std::string {
        // Decaying strips const and the reference, without which no branch below would match.
        const auto& value = field.at(fields);
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, std::string>) {
          return text(value);
        } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
          std::string joined;
          for (const std::string& item : value) {
            if (!joined.empty()) joined += ", ";
            // Items pass through `shown` one at a time, before joining, so it never sees the
            // separators.
            joined += text(item);
          }
          return joined;
        } else if constexpr (std::is_same_v<Value, logging::Level>) {
          return std::string(logging::levelName(value));
        } else if constexpr (std::is_same_v<Value, std::chrono::seconds>) {
          // The bare count, without a unit: 90 seconds give "90".
          return std::to_string(value.count());
        } else {
          // Ports and bounded integers end here.
          return std::to_string(value);
        }
      },
      row.field);
}

}  // namespace config
