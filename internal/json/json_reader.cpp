#include "internal/json/json_reader.h"

#include <rapidjson/error/en.h>

namespace json {

std::string syntaxErrorText(rapidjson::ParseErrorCode code, std::size_t offset, std::size_t size) {
  if (code == rapidjson::kParseErrorDocumentEmpty ||
      (offset >= size && code != rapidjson::kParseErrorDocumentRootNotSingular)) {
    return "unexpected end of JSON input";
  }
  std::string text = "invalid JSON at offset ";
  text += std::to_string(offset);
  text += ": ";
  text += rapidjson::GetParseError_En(code);
  return text;
}

std::string typeErrorText(std::string_view what, std::string_view target) {
  std::string text = "json: cannot unmarshal ";
  text += what;
  text += " into ";
  text += target;
  return text;
}

std::size_t valueStartAfterKey(std::string_view bytes, std::size_t keyEnd) {
  std::size_t i = keyEnd;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ':') {
      break;
    }
    ++i;
  }
  return i;
}

std::string_view numberEndingAt(std::string_view bytes, std::size_t end) {
  std::size_t begin = end;
  while (begin > 0) {
    const char c = bytes[begin - 1];
    const bool numberByte = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    if (!numberByte) {
      break;
    }
    --begin;
  }
  return bytes.substr(begin, end - begin);
}

}  // namespace json
