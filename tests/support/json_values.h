#pragma once

#include <string>

namespace support {

/// A JSON value that JSON's grammar allows but a reader built on doubles or
/// on UTF-16 refuses: a number beyond a double's range, a surrogate escape
/// without its partner.
struct AllowedJsonValue {
  const char* name;
  std::string value;
};

/// Every decoder must read past these wherever it ignores a value, and keep
/// them as written in a raw value.
inline const AllowedJsonValue kAllowedJsonValues[] = {
    {"exponent beyond a double", "1e400"},
    {"negative exponent beyond a double", "-1e999"},
    {"exponent beyond a double, capital E and sign", "2.5E+400"},
    {"integer beyond a double", "1" + std::string(400, '0')},
    {"negative integer beyond a double", "-9" + std::string(400, '9') + ".5"},
    {"lone high surrogate after a letter", R"("a\ud83d")"},
    {"lone high surrogate alone", R"("\ud800")"},
    {"high surrogate before a short escape", R"("\udbff\n")"},
    {"high surrogate before a backslash", R"("\ud800\\")"},
    {"high surrogate before an escape that is no low one", R"("\ud800\u0041")"},
    {"high surrogate before a pair", R"("\ud800\ud83d\ude00")"},
    {"both in a nested value", R"({"n":[1e400,{"\ud800":-1e999}],"t":"x\udbff"})"},
};

}  // namespace support
