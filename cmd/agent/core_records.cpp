#include "cmd/agent/core_records.h"

#include <cstdint>

#include "internal/json/json_reader.h"
#include "internal/json/json_writer.h"
#include "internal/text/ascii.h"

namespace agent {
namespace {

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

// An argument's encoded value; an empty one stands for null.
void appendValue(std::string& out, std::string_view raw) {
  if (raw.empty()) {
    out += "null";
  } else {
    json::appendCompactRaw(out, raw);
  }
}

enum class Field { Other, Id, Filename };

// Handler for the task reply (see json::readDocument): the top array (depth
// 1) of which element 0 is the status and element 1, only when the status is
// 1, the task object (depth 2). Everything else is only syntax-checked by the
// reader; a number is only converted where a field reads it.
//
// After the first type error it stops decoding but lets the reader run on, so
// that a syntax error anywhere still takes precedence.
class TaskReplyHandler {
 public:
  explicit TaskReplyHandler(NatsResponse<TranscriptionTask>& response) : response_(response) {}

  std::size_t elements() const { return elements_; }
  const std::string& typeError() const { return typeError_; }

  void Null(json::Span) {
    if (failed_) return;
    if (depth_ == 1) ++elements_;  // a null status or task leaves zeros
  }

  void Bool(bool, json::Span) { scalar("bool"); }

  void Number(std::string_view text, json::Span) {
    if (failed_) return;
    const bool status = depth_ == 1 && elements_ == 0;
    const bool id = inTask() && field_ == Field::Id;
    if (status || id) {
      std::int64_t value = 0;
      if (json::integerOf(text, value)) {
        if (status) {
          response_.Status = value;
          ++elements_;
        } else {
          response_.Data.Id = value;
        }
        return;
      }
    }
    std::string what = "number ";
    what += text;
    scalar(what);
  }

  void String(const json::RawString& text, json::Span) {
    if (!failed_ && inTask() && field_ == Field::Filename) {
      response_.Data.Filename.clear();
      json::appendUnescaped(response_.Data.Filename, text.raw);
      return;
    }
    scalar("string");
  }

  void StartObject(std::size_t) {
    if (failed_) return;
    if (depth_ == 1 && elements_ == 1 && response_.Status == 1) {
      ++elements_;
      ++depth_;
      taskDepth_ = depth_;
      field_ = Field::Other;
      return;
    }
    startOther("object");
  }
  void StartArray(std::size_t) {
    if (!failed_) startOther("array");
  }

  void EndObject(std::size_t) { endContainer(); }
  void EndArray(std::size_t) { endContainer(); }

  void Key(const json::RawString& text) {
    if (!failed_ && inTask()) {
      const std::string_view key = json::unescaped(text, keyBuffer_);
      field_ = text::equalsIgnoringCase(key, "id")         ? Field::Id
               : text::equalsIgnoringCase(key, "filename") ? Field::Filename
                                                           : Field::Other;
    }
  }

 private:
  bool inTask() const { return depth_ == taskDepth_; }

  // Where the value now arriving at the top of the array, or in the task, goes.
  // Empty when it is not decoded at all.
  std::string_view target() const {
    if (depth_ == 0) return "reply";
    if (depth_ == 1) {
      if (elements_ == 0) return "status";
      if (elements_ == 1 && response_.Status == 1) return "TranscriptionTask";
      return {};
    }
    if (inTask()) {
      if (field_ == Field::Id) return "TranscriptionTask.id";
      if (field_ == Field::Filename) return "TranscriptionTask.filename";
    }
    return {};
  }

  // A value that is neither null nor a container, or one that fits nowhere it is decoded.
  void scalar(std::string_view what) {
    if (failed_) return;
    const std::string_view into = target();
    if (depth_ == 1) ++elements_;
    if (!into.empty()) mismatch(what, into);
  }

  void startOther(std::string_view what) {
    const std::string_view into = target();
    if (depth_ == 1) ++elements_;
    ++depth_;
    if (depth_ == 1) {  // the reply itself
      if (what != "array") mismatch(what, into);
      return;
    }
    if (!into.empty()) mismatch(what, into);
  }

  void endContainer() {
    if (failed_) return;
    if (--depth_ < taskDepth_) taskDepth_ = -1;
  }

  void mismatch(std::string_view what, std::string_view into) {
    typeError_ = json::typeErrorText(what, into);
    failed_ = true;
  }

  NatsResponse<TranscriptionTask>& response_;
  int depth_ = 0;
  int taskDepth_ = -1;  // the depth of the task's members once it is entered
  std::size_t elements_ = 0;
  Field field_ = Field::Other;
  std::string keyBuffer_;  // a key's bytes when it was written with escapes
  bool failed_ = false;
  std::string typeError_;
};

}  // namespace

std::string encodeNatsPayload(const NatsPayload& payload) {
  std::size_t size = 8;
  for (const std::string& arg : payload.args) {
    size += arg.size() + 5;
  }
  for (const auto& [key, value] : payload.kwargs) {
    size += key.size() + value.size() + 8;
  }
  std::string out;
  out.reserve(size);
  out += "[[";
  for (std::size_t i = 0; i < payload.args.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendValue(out, payload.args[i]);
  }
  out += "],{";
  for (std::size_t i = 0; i < payload.kwargs.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::appendJsonString(out, payload.kwargs[i].first);
    out.push_back(':');
    appendValue(out, payload.kwargs[i].second);
  }
  out += "}]";
  return out;
}

std::string encodeHandOverPayload(std::string_view externalId, std::string_view rawTranscription) {
  std::string out;
  out.reserve(externalId.size() + rawTranscription.size() + 16);
  out += "[[";
  json::appendJsonString(out, externalId);
  out.push_back(',');
  appendValue(out, rawTranscription);
  out += "],{}]";
  return out;
}

sys::Result<NatsResponse<TranscriptionTask>> decodeTaskReply(std::string_view reply) {
  NatsResponse<TranscriptionTask> response;
  TaskReplyHandler handler(response);
  if (auto parsed = json::parse(reply, handler); !parsed) {
    return std::unexpected(parsed.error());
  }
  if (!handler.typeError().empty()) {
    return sys::fail(handler.typeError());
  }
  // A missing element is empty input: always wrong for the status, and for the
  // task when the status says there is one.
  if (handler.elements() == 0 || (response.Status == 1 && handler.elements() < 2)) {
    return sys::fail(std::string(kEndOfInput));
  }
  return response;
}

}  // namespace agent
