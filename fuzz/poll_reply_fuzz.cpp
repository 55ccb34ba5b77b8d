// decodeTaskStates on arbitrary bytes: it must not crash, it may only succeed
// on a JSON array of objects (or null), with one entry per object, every
// transcription it keeps must be a JSON value that survives the compacting
// writer unchanged in value, and every id must come back as the same bytes
// from the remove request that names it. What it refuses for a wrong type
// must be JSON, and what it refuses for its syntax must not be.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/agent/stt_records.h"
#include "fuzz/json_events.h"
#include "fuzz/must.h"
#include "internal/json/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto decoded = agent::decodeTaskStates(body);
  const auto whole = fuzz::readJson(body);
  if (!decoded) {
    // A wrong type is only reported in a whole document, a syntax error only
    // where there is none.
    const std::string_view error = decoded.error().text;
    if (error.starts_with("json: cannot unmarshal ")) FUZZ_MUST(whole.has_value());
    if (error.starts_with("invalid JSON at offset ")) FUZZ_MUST(!whole.has_value());
    FUZZ_MUST(!error.empty());
    return 0;
  }

  FUZZ_MUST(whole.has_value());  // accepted bytes are one JSON document
  FUZZ_MUST(whole->rootKind == '[' || whole->rootKind == 'n');
  FUZZ_MUST(decoded->size() == whole->rootChildren);

  for (const agent::TaskState& entry : *decoded) {
    if (entry.Transcription.empty()) continue;
    // A view into the body it was decoded from, nowhere else.
    FUZZ_MUST(entry.Transcription.data() >= body.data() &&
              entry.Transcription.data() + entry.Transcription.size() <= body.data() + body.size());
    const auto original = fuzz::readJson(entry.Transcription);
    FUZZ_MUST(original.has_value());
    FUZZ_MUST(original->rootKind != 'n');  // a null transcription is kept as empty
    std::string compact;
    json::appendCompactRaw(compact, entry.Transcription);
    const auto copied = fuzz::readJson(compact);
    FUZZ_MUST(copied.has_value());
    FUZZ_MUST(copied->events == original->events);
  }

  for (const agent::TaskState& entry : *decoded) {
    // {"ids":["<id>"]}: the id is the only string in it.
    const std::string request = agent::encodeRemoveRequest(agent::RemoveRequest{{entry.Id}});
    const auto named = fuzz::readJson(request);
    FUZZ_MUST(named.has_value());
    fuzz::JsonEvents alone;
    fuzz::detail::EventLog log(alone);
    log.start('{');
    log.key("ids");
    log.start('[');
    log.string(entry.Id);
    log.end(']');
    log.end('}');
    FUZZ_MUST(named->events == alone.events);
  }
  return 0;
}
