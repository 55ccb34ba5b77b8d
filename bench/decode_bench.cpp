// Decoding speed of the poll reply against RapidJSON's own floor: the same
// bytes read by rapidjson::Reader with a handler that does nothing.
//   build/bench/decode_bench

#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/stt_records.h"
#include "internal/json/json_reader.h"
#include "tests/support/rapidjson_input.h"

namespace {

constexpr int kEntries = 10000;
constexpr std::size_t kTranscriptionBytes = 1024;

// A poll reply of kEntries finished jobs, each with a transcription object of
// kTranscriptionBytes whose text varies from entry to entry and now and then
// holds an escape.
std::string makePollReply() {
  static const char* const kWords[] = {
      "the",      "recording",  "speech",     "meeting",      "agenda",   "budget", "approved", "minutes",
      "question", "answer",     "we",         "will",         "continue", "after",  "a",        "short",
      "break",    "caf\\u00e9", "\\\"ok\\\"", "line\\nbreak", "2024",     "42",     "and",      "so",
  };
  std::mt19937 random(20240503);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);

  std::string body = "[";
  body.reserve(kEntries * (kTranscriptionBytes + 80));
  for (int i = 0; i < kEntries; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":"job-)" + std::to_string(i) + R"(","status":3,"external_id":")" + std::to_string(100000 + i) +
            R"(","transcription":)";
    const std::size_t start = body.size();
    body += R"({"text":")";
    const std::size_t textEnd = start + kTranscriptionBytes - 2;  // room for the closing `"}`
    while (true) {
      const std::string_view word = kWords[pick(random)];
      if (body.size() + word.size() + 1 > textEnd) break;
      body += word;
      body += ' ';
    }
    body.append(textEnd - body.size(), '.');
    body += "\"}";
    body += '}';
  }
  body += ']';
  return body;
}

const std::string& pollReply() {
  static const std::string body = makePollReply();
  return body;
}

void BM_DecodeTaskStates(benchmark::State& state) {
  const std::string& body = pollReply();
  for (auto _ : state) {
    auto entries = agent::decodeTaskStates(body);
    if (!entries || entries->size() != kEntries) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(entries->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeTaskStates)->Unit(benchmark::kMillisecond);

// The floor: RapidJSON's fastest stream over the NUL-terminated bytes, no work per event.
void BM_ReaderNoOpHandler(benchmark::State& state) {
  const std::string& body = pollReply();
  for (auto _ : state) {
    rapidjson::Reader reader;
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::StringStream stream(body.c_str());
    if (reader.Parse<json::kParseFlags>(stream, handler).IsError()) {
      state.SkipWithError("parsing failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReaderNoOpHandler)->Unit(benchmark::kMillisecond);

// The same with the decoders' bounded stream, to tell the stream's share of
// the difference from the handler's.
void BM_ReaderNoOpHandlerBoundedStream(benchmark::State& state) {
  const std::string& body = pollReply();
  for (auto _ : state) {
    rapidjson::Reader reader;
    rapidjson::BaseReaderHandler<> handler;
    json::InputStream stream(body);
    if (reader.Parse<json::kParseFlags>(stream, handler).IsError()) {
      state.SkipWithError("parsing failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReaderNoOpHandlerBoundedStream)->Unit(benchmark::kMillisecond);

// Only the output: the same entries with their transcriptions copied from the
// reply, without any parsing. What every decoder that returns TaskState pays.
// Passes everything to the usual display reporter and keeps each benchmark's
// best rate, for the ratio printed at the end.
class RateKeeper : public benchmark::BenchmarkReporter {
 public:
  explicit RateKeeper(benchmark::BenchmarkReporter* display) : display_(display) {}

  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && rate != run.counters.end()) {
        double& best = rates_[run.run_name.function_name];
        best = std::max(best, rate->second.value);
      }
    }
    display_->ReportRuns(runs);
  }
  void Finalize() override { display_->Finalize(); }

  double rate(const std::string& name) const {
    const auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }

 private:
  benchmark::BenchmarkReporter* display_;
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("poll reply: %d entries, %zu bytes\n", kEntries, pollReply().size());
  std::fflush(stdout);

  RateKeeper keeper(benchmark::CreateDefaultDisplayReporter());
  benchmark::RunSpecifiedBenchmarks(&keeper);
  benchmark::Shutdown();

  const double decode = keeper.rate("BM_DecodeTaskStates");
  const double floor = keeper.rate("BM_ReaderNoOpHandler");
  if (decode > 0 && floor > 0) {
    constexpr double kMiB = 1024.0 * 1024.0;
    std::printf("decodeTaskStates %.0f MiB/s, Reader with no-op handler %.0f MiB/s, ratio %.2f\n", decode / kMiB,
                floor / kMiB, decode / floor);
  }
  return 0;
}
