#include "cmd/agent/stt_records.h"

#include <cstdint>

#include "internal/json/json_reader.h"
#include "internal/json/json_writer.h"
#include "internal/text/ascii.h"

namespace agent {
namespace {

enum class Field { Other, Id, Status, ExternalId, Transcription };

Field fieldOf(std::string_view key) {
  switch (key.size()) {
    case 2:
      return text::equalsIgnoringCase(key, "id") ? Field::Id : Field::Other;
    case 6:
      return text::equalsIgnoringCase(key, "status") ? Field::Status : Field::Other;
    case 11:
      return text::equalsIgnoringCase(key, "external_id") ? Field::ExternalId : Field::Other;
    case 13:
      return text::equalsIgnoringCase(key, "transcription") ? Field::Transcription : Field::Other;
    default:
      return Field::Other;
  }
}

const char* targetOf(Field field) {
  switch (field) {
    case Field::Id:
      return "TaskState.id";
    case Field::Status:
      return "TaskState.status";
    case Field::ExternalId:
      return "TaskState.external_id";
    default:
      return "TaskState";
  }
}

// Handler for the poll reply (see json::readDocument). Depth 0 is the top
// value, 1 the entries of the list, 2 the members of an entry; deeper values
// only matter as part of a raw transcription, whose bytes are cut out of the
// input by offset.
//
// After the first type error it stops decoding but lets the reader run on, so
// that a syntax error anywhere still takes precedence.
class TaskStatesHandler {
 public:
  TaskStatesHandler(std::string_view body, std::vector<TaskState>& entries) : body_(body), entries_(entries) {}

  const std::string& typeError() const { return typeError_; }

  void Null(json::Span) {
    if (failed_) return;
    if (depth_ == 1) {
      entries_.emplace_back();
    } else if (depth_ == 2 && field_ == Field::Transcription) {
      entries_.back().Transcription = {};
    }
    // A null document has no entries; a null member leaves id, status and
    // external_id as they are.
  }

  void Bool(bool, json::Span where) { scalar("bool", where); }

  // Only the status reads a number, and only as a 32-bit integer; a number
  // anywhere else is never converted, whatever its size.
  void Number(std::string_view text, json::Span where) {
    if (failed_) return;
    if (depth_ == 2 && field_ == Field::Status) {
      std::int32_t status = 0;
      if (json::integerOf(text, status)) {
        entries_.back().Status = status;
        return;
      }
    }
    if (depth_ > 2 || (depth_ == 2 && (field_ == Field::Other || field_ == Field::Transcription))) {
      scalar("number", where);
      return;
    }
    std::string what = "number ";
    what += text;
    mismatch(what, depth_);
  }

  void String(const json::RawString& text, json::Span where) {
    if (depth_ == 2 && !failed_) {
      if (field_ == Field::Id) {
        assign(entries_.back().Id, text);
        return;
      }
      if (field_ == Field::ExternalId) {
        assign(entries_.back().ExternalId, text);
        return;
      }
    }
    scalar("string", where);
  }

  void StartObject(std::size_t begin) { startContainer("object", begin); }
  void StartArray(std::size_t begin) { startContainer("array", begin); }
  void EndObject(std::size_t end) { endContainer(end); }
  void EndArray(std::size_t end) { endContainer(end); }

  void Key(const json::RawString& text) {
    if (depth_ == 2 && !failed_) {
      field_ = fieldOf(json::unescaped(text, keyBuffer_));
    }
  }

 private:
  static void assign(std::string& field, const json::RawString& text) {
    field.clear();
    json::appendUnescaped(field, text.raw);
  }

  // A value that is neither null nor a container, of JSON type `what`.
  void scalar(std::string_view what, json::Span where) {
    if (failed_ || depth_ > 2) return;
    if (depth_ < 2) {
      mismatch(what, depth_);
      return;
    }
    switch (field_) {
      case Field::Other:
        return;
      case Field::Transcription:
        takeTranscription(where.begin, where.end);
        return;
      default:
        mismatch(what, depth_);
        return;
    }
  }

  void startContainer(std::string_view what, std::size_t begin) {
    if (failed_) return;
    const int depth = depth_++;
    if (depth == 0) {
      if (what != "array") mismatch(what, depth);
      return;
    }
    if (depth == 1) {
      if (what != "object") {
        mismatch(what, depth);
        return;
      }
      entries_.emplace_back();
      field_ = Field::Other;
      return;
    }
    if (depth == 2) {
      if (field_ == Field::Transcription) {
        transcriptionBegin_ = begin;
      } else if (field_ != Field::Other) {
        mismatch(what, depth);
      }
    }
  }

  void endContainer(std::size_t end) {
    if (failed_) return;
    if (--depth_ == 2 && field_ == Field::Transcription) {
      takeTranscription(transcriptionBegin_, end);
    }
  }

  // The transcription is the bytes [begin, end): keep them as received.
  void takeTranscription(std::size_t begin, std::size_t end) {
    entries_.back().Transcription = body_.substr(begin, end - begin);
  }

  // A value of JSON type `what` found at `depth` where it does not fit.
  void mismatch(std::string_view what, int depth) {
    typeError_ = json::typeErrorText(what, depth == 0 ? "[]TaskState" : depth == 1 ? "TaskState" : targetOf(field_));
    failed_ = true;
  }

  std::string_view body_;
  std::vector<TaskState>& entries_;
  int depth_ = 0;
  Field field_ = Field::Other;
  std::size_t transcriptionBegin_ = 0;
  std::string keyBuffer_;  // a key's bytes when it was written with escapes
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
  TaskStatesHandler handler(body, entries);
  if (auto parsed = json::parse(body, handler); !parsed) {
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
