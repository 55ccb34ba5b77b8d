#include "cmd/agent/core_records.h"

#include <limits>

#include "internal/json/json_reader.h"
#include "internal/json/json_writer.h"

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

enum class Field { kOther, kId, kFilename };

// SAX handler for the task reply: the top array (depth 1) of which element 0
// is the status and element 1, only when the status is 1, the task object
// (depth 2). Everything else is only syntax-checked by the reader.
//
// After the first type error it stops decoding but lets the reader run on, so
// that a syntax error anywhere still takes precedence.
class TaskReplyHandler {
 public:
  using Ch = char;
  using SizeType = rapidjson::SizeType;

  TaskReplyHandler(std::string_view reply, const json::InputStream& in, NatsResponse<TranscriptionTask>& response)
      : reply_(reply), in_(in), response_(response) {}

  std::size_t elements() const { return elements_; }
  const std::string& typeError() const { return typeError_; }

  bool Null() {
    if (failed_) return true;
    if (depth_ == 1) ++elements_;  // a null status or task leaves zeros
    return true;
  }

  bool Bool(bool) { return scalar("bool"); }
  bool Int(int value) { return integer(value); }
  bool Uint(unsigned value) { return integer(value); }
  bool Int64(std::int64_t value) { return integer(value); }
  bool Uint64(std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return integer(static_cast<std::int64_t>(value));
    }
    return notInteger();
  }
  // Fractions, exponents and integers beyond 64 bits.
  bool Double(double) { return notInteger(); }
  bool RawNumber(const Ch*, SizeType, bool) { return notInteger(); }

  bool String(const Ch* text, SizeType length, bool) {
    if (!failed_ && inTask() && field_ == Field::kFilename) {
      response_.Data.Filename.assign(text, length);
      return true;
    }
    return scalar("string");
  }

  bool StartObject() {
    if (failed_) return true;
    if (depth_ == 1 && elements_ == 1 && response_.Status == 1) {
      ++elements_;
      ++depth_;
      taskDepth_ = depth_;
      field_ = Field::kOther;
      return true;
    }
    return startOther("object");
  }
  bool StartArray() { return failed_ ? true : startOther("array"); }

  bool EndObject(SizeType) { return endContainer(); }
  bool EndArray(SizeType) { return endContainer(); }

  bool Key(const Ch* text, SizeType length, bool) {
    if (!failed_ && inTask()) {
      const std::string_view key(text, length);
      field_ = json::keyEquals(key, "id") ? Field::kId : json::keyEquals(key, "filename") ? Field::kFilename : Field::kOther;
    }
    return true;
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
      if (field_ == Field::kId) return "TranscriptionTask.id";
      if (field_ == Field::kFilename) return "TranscriptionTask.filename";
    }
    return {};
  }

  bool integer(std::int64_t value) {
    if (failed_) return true;
    if (depth_ == 1 && elements_ == 0) {
      response_.Status = value;
      ++elements_;
      return true;
    }
    if (inTask() && field_ == Field::kId) {
      response_.Data.Id = value;
      return true;
    }
    return notInteger();
  }

  // A number that is not decoded as an integer here, or does not fit one.
  bool notInteger() {
    if (failed_) return true;
    std::string what = "number ";
    what += json::numberEndingAt(reply_, in_.Tell());
    return scalar(what);
  }

  // A value that is neither null nor a container, or one that fits nowhere it is decoded.
  bool scalar(std::string_view what) {
    if (failed_) return true;
    const std::string_view into = target();
    if (depth_ == 1) ++elements_;
    if (into.empty()) return true;
    return mismatch(what, into);
  }

  bool startOther(std::string_view what) {
    const std::string_view into = target();
    if (depth_ == 1) ++elements_;
    ++depth_;
    if (depth_ == 1) return what == "array" ? true : mismatch(what, into);  // the reply itself
    return into.empty() ? true : mismatch(what, into);
  }

  bool endContainer() {
    if (failed_) return true;
    if (--depth_ < taskDepth_) taskDepth_ = -1;
    return true;
  }

  bool mismatch(std::string_view what, std::string_view into) {
    typeError_ = json::typeErrorText(what, into);
    failed_ = true;
    return true;
  }

  std::string_view reply_;
  const json::InputStream& in_;
  NatsResponse<TranscriptionTask>& response_;
  int depth_ = 0;
  int taskDepth_ = -1;  // the depth of the task's members once it is entered
  std::size_t elements_ = 0;
  Field field_ = Field::kOther;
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
  json::InputStream in(reply);
  TaskReplyHandler handler(reply, in, response);
  if (auto parsed = json::parse(in, handler); !parsed) {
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
