#include "cmd/agent/stt_records.h"

#include <limits>

#include "internal/json/json_reader.h"
#include "internal/json/json_writer.h"

namespace agent {
namespace {

enum class Field { kOther, kId, kStatus, kExternalId, kTranscription };

Field fieldOf(std::string_view key) {
  switch (key.size()) {
    case 2: return json::keyEquals(key, "id") ? Field::kId : Field::kOther;
    case 6: return json::keyEquals(key, "status") ? Field::kStatus : Field::kOther;
    case 11: return json::keyEquals(key, "external_id") ? Field::kExternalId : Field::kOther;
    case 13: return json::keyEquals(key, "transcription") ? Field::kTranscription : Field::kOther;
    default: return Field::kOther;
  }
}

const char* targetOf(Field field) {
  switch (field) {
    case Field::kId: return "TaskState.id";
    case Field::kStatus: return "TaskState.status";
    case Field::kExternalId: return "TaskState.external_id";
    default: return "TaskState";
  }
}

// SAX handler for the poll reply. Depth 0 is the top value, 1 the entries of
// the list, 2 the members of an entry; deeper values only matter as part of a
// raw transcription, whose bytes are cut out of the input by offset.
//
// After the first type error it stops decoding but lets the reader run on, so
// that a syntax error anywhere still takes precedence.
class TaskStatesHandler {
 public:
  using Ch = char;
  using SizeType = rapidjson::SizeType;

  TaskStatesHandler(std::string_view body, const json::InputStream& in, std::vector<TaskState>& entries)
      : body_(body), in_(in), entries_(entries) {}

  const std::string& typeError() const { return typeError_; }

  bool Null() {
    if (failed_) return true;
    switch (depth_) {
      case 0: return true;  // no entries
      case 1: entries_.emplace_back(); return true;
      case 2:
        if (field_ == Field::kTranscription) entries_.back().Transcription = {};
        return true;  // a null leaves id, status and external_id as they are
      default: return true;
    }
  }

  bool Bool(bool) { return scalar("bool"); }
  bool Int(int value) { return depth_ == 2 && field_ == Field::kStatus && !failed_ ? setStatus(value) : number(); }
  bool Uint(unsigned value) {
    if (depth_ == 2 && field_ == Field::kStatus && !failed_ &&
        value <= static_cast<unsigned>(std::numeric_limits<std::int32_t>::max())) {
      return setStatus(static_cast<std::int32_t>(value));
    }
    return number();
  }
  // Int64 and Uint64 only come for values beyond 32 bits, Double for
  // fractions, exponents and integers beyond 64 bits: none fits a status.
  bool Int64(std::int64_t) { return number(); }
  bool Uint64(std::uint64_t) { return number(); }
  bool Double(double) { return number(); }
  bool RawNumber(const Ch*, SizeType, bool) { return number(); }

  bool String(const Ch* text, SizeType length, bool) {
    if (depth_ == 2 && !failed_) {
      if (field_ == Field::kId) {
        entries_.back().Id.assign(text, length);
        return true;
      }
      if (field_ == Field::kExternalId) {
        entries_.back().ExternalId.assign(text, length);
        return true;
      }
    }
    return scalar("string");
  }

  bool StartObject() { return startContainer("object"); }
  bool StartArray() { return startContainer("array"); }
  bool EndObject(SizeType) { return endContainer(); }
  bool EndArray(SizeType) { return endContainer(); }

  bool Key(const Ch* text, SizeType length, bool) {
    if (depth_ == 2 && !failed_) {
      field_ = fieldOf(std::string_view(text, length));
      if (field_ == Field::kTranscription) {
        valueStart_ = json::valueStartAfterKey(body_, in_.Tell());
      }
    }
    return true;
  }

 private:
  bool setStatus(std::int32_t value) {
    entries_.back().Status = value;
    return true;
  }

  bool number() {
    if (failed_ || depth_ > 2 || (depth_ == 2 && (field_ == Field::kOther || field_ == Field::kTranscription))) {
      return scalar("number");
    }
    std::string what = "number ";
    what += json::numberEndingAt(body_, in_.Tell());
    return mismatch(what, depth_);
  }

  // A value that is neither null nor a container, of JSON type `what`.
  bool scalar(std::string_view what) {
    if (failed_ || depth_ > 2) return true;
    if (depth_ < 2) return mismatch(what, depth_);
    switch (field_) {
      case Field::kOther: return true;
      case Field::kTranscription: takeTranscription(in_.Tell()); return true;
      default: return mismatch(what, depth_);
    }
  }

  bool startContainer(std::string_view what) {
    if (failed_) return true;
    const int depth = depth_++;
    if (depth == 0) {
      return what == "array" ? true : mismatch(what, depth);
    }
    if (depth == 1) {
      if (what != "object") return mismatch(what, depth);
      entries_.emplace_back();
      field_ = Field::kOther;
      return true;
    }
    if (depth == 2 && field_ != Field::kOther && field_ != Field::kTranscription) {
      return mismatch(what, depth);
    }
    return true;
  }

  bool endContainer() {
    if (failed_) return true;
    if (--depth_ == 2 && field_ == Field::kTranscription) {
      // The iterative reader reports a container's end before it consumes
      // the closing bracket.
      takeTranscription(in_.Tell() + 1);
    }
    return true;
  }

  // The transcription's value ends before `end`: keep its bytes as received.
  void takeTranscription(std::size_t end) {
    entries_.back().Transcription = body_.substr(valueStart_, end - valueStart_);
  }

  // A value of JSON type `what` found at `depth` where it does not fit.
  bool mismatch(std::string_view what, int depth) {
    typeError_ = json::typeErrorText(what, depth == 0 ? "[]TaskState" : depth == 1 ? "TaskState" : targetOf(field_));
    failed_ = true;
    return true;
  }

  std::string_view body_;
  const json::InputStream& in_;
  std::vector<TaskState>& entries_;
  int depth_ = 0;
  Field field_ = Field::kOther;
  std::size_t valueStart_ = 0;
  bool failed_ = false;
  std::string typeError_;
};

}  // namespace

sys::Result<std::vector<TaskState>> decodeTaskStates(std::string_view body) {
  std::vector<TaskState> entries;
  // One entry per 128 bytes at most: an entry with even a short transcription
  // takes about that much, so the vector seldom grows, and as TaskState is
  // smaller than that the spare capacity stays below the reply's size.
  entries.reserve(body.size() / 128);
  json::InputStream in(body);
  TaskStatesHandler handler(body, in, entries);
  if (auto parsed = json::parse(in, handler); !parsed) {
    return std::unexpected(parsed.error());
  }
  if (!handler.typeError().empty()) {
    return sys::fail(handler.typeError());
  }
  return entries;
}

std::string encodeRemoveRequest(const RemoveRequest& request) {
  std::size_t size = 12;
  for (const std::string& id : request.Ids) {
    size += id.size() + 3;
  }
  std::string out;
  out.reserve(size);
  out += "{\"ids\":[";
  for (std::size_t i = 0; i < request.Ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::appendJsonString(out, request.Ids[i]);
  }
  out += "]}";
  return out;
}

}  // namespace agent
