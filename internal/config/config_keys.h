#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/config/config.h"

namespace config {

/// How --check shows a key's value.
enum class Shown {
  Plain,
  Secret,  ///< only whether it is set
  Url,     ///< with a password written into it masked
};

/// A key's kind, which says how its value is written and read, with the
/// field of a `Config` it goes to.
struct TextField {  ///< any scalar, as written
  std::string& (*at)(Config&);
};
struct TextListField {  ///< a sequence of scalars; one scalar is not a list
  std::vector<std::string>& (*at)(Config&);
};
struct PortField {  ///< a YAML 1.1 integer or float, cut to its whole part, in 32 bits
  std::int32_t& (*at)(Config&);
};
struct LevelField {  ///< debug, info, warn or error
  logging::Level& (*at)(Config&);
};
struct BoundedIntField {  ///< an integer from min to max
  int& (*at)(Config&);
  int min, max;
};
struct SecondsField {  ///< a whole number of seconds from 0 up
  std::chrono::seconds& (*at)(Config&);
};
using Field = std::variant<TextField, TextListField, PortField, LevelField, BoundedIntField, SecondsField>;

/// One key of the configuration file. Adding a key means adding its row (and
/// its line in the README); the reader, the unknown-key warnings and --check's
/// listing all follow this table.
struct KeyRow {
  std::string_view name;          ///< dotted: "nats.tls.ca_file"
  Field field;                    ///< its kind and where its value goes
  std::string_view defaultValue;  ///< as the README's key tables give it
  Shown shown;
};

/// Every key, in the order they are read (and their errors reported).
std::span<const KeyRow> configKeys();

/// Whether `name` (dotted) is a key of the table or a section holding some.
bool isKnownKey(std::string_view name);
bool isKnownSection(std::string_view name);

/// The value of `row`'s field in `cfg`, as text: a list joined by ", ", a
/// number in decimal, a level by its name. Each text (each item of a list)
/// passes through `shown` when given; secrets are not hidden here (the caller
/// does that by `row.shown`).
std::string settingText(const KeyRow& row, const Config& cfg, std::string (*shown)(std::string_view) = nullptr);

}  // namespace config
