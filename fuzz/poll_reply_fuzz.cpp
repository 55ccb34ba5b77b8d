// decodeTaskStates on arbitrary bytes: it must not crash, it may only succeed
// on a JSON array of objects (or null), with one entry per object, and every
// transcription it keeps must be a JSON value that survives the compacting
// writer unchanged in value.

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
  if (!decoded) {
    FUZZ_MUST(!decoded.error().text.empty());
    return 0;
  }

  const auto whole = fuzz::readJson(body);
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
  return 0;
}
