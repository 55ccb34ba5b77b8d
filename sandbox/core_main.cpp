// sandbox-core: a stand-in for the recording platform's core service. It hands
// out the audio files of one folder as transcription tasks over NATS and
// collects the transcriptions handed back, so the agent can be tried end to end.

#include <fcntl.h>
#include <fmt/format.h>
#include <nats/nats.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/json/json_writer.h"
#include "internal/sys/errno_text.h"
#include "internal/sys/unique_fd.h"
#include "internal/sys/write_all.h"
#include "sandbox/events.h"
#include "sandbox/options.h"
#include "sandbox/recordings.h"
#include "sandbox/say.h"
#include "sandbox/stop_signals.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kTaskSubject = "rpc.vek.recording.retrieve_transcription_task";
constexpr const char* kHandOverSubject = "rpc.vek.recording.set_recording_transcription";

constexpr const char* kUsage =
    "usage: sandbox-core --recordings DIR --results FILE [--nats URL] [--connect-wait SECONDS]\n"
    "                    [--events EVENTS] [--drain-file PATH] [--slow-file PATH]\n"
    "Serves the audio files in DIR (sorted by name, ids from 1) as transcription tasks on the NATS\n"
    "broker at URL (default nats://127.0.0.1:4222), prints each transcription handed back and appends\n"
    "it to FILE as one JSON line {\"id\":...,\"transcription\":...}. FILE is emptied at start.\n"
    "With --events, also appends each event as one JSON line to EVENTS: serving, task,\n"
    "no-task-left, transcription, stopping, stopped.\n"
    "With --drain-file, hands out nothing more once PATH exists (the rest are left over).\n"
    "With --slow-file, answers each task request late while PATH exists: after a delay drawn\n"
    "between the two numbers of seconds PATH holds (\"6 15\"; 6 to 15 s when it holds no such pair).\n"
    "The task event is written when the late answer goes out, with the delay as delay_ms.\n"
    "Stops on SIGINT or SIGTERM.\n";

constexpr sandbox::Voice voice{"core"};

void reply(natsConnection* nc, const char* subject, const std::string& body) {
  natsStatus status = natsConnection_Publish(nc, subject, body.data(), static_cast<int>(body.size()));
  if (status != NATS_OK) voice.complain("reply failed: {}", natsStatus_GetText(status));
}

/// Replies that go out later, each at its own time, from one thread of their
/// own, so that a late answer holds up neither the other requests nor the
/// hand-overs. Replies still waiting at stop() are dropped: the core stops.
class LateReplies {
 public:
  LateReplies(natsConnection* nc, sandbox::EventLog& events) : nc_(nc), events_(events) {
    thread_ = std::thread([this] { run(); });
  }
  ~LateReplies() { stop(); }
  LateReplies(const LateReplies&) = delete;
  LateReplies& operator=(const LateReplies&) = delete;

  /// Publishes `body` to `subject` at `due`, then writes `event`.
  void post(std::chrono::steady_clock::time_point due, std::string subject, std::string body, sandbox::Event event) {
    {
      std::lock_guard lock(mutex_);
      pending_.emplace(due, Pending{std::move(subject), std::move(body), std::move(event)});
    }
    wake_.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Pending {
    std::string subject;
    std::string body;
    sandbox::Event event;
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (pending_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        wake_.wait_until(lock, first->first);
        continue;
      }
      Pending due = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      reply(nc_, due.subject.c_str(), due.body);
      events_.write(due.event);
      lock.lock();
    }
  }

  natsConnection* nc_;
  sandbox::EventLog& events_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, Pending> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

/// The delay of a late answer while `slowFile` exists: drawn between the two
/// numbers of seconds it holds; nothing while it does not exist.
std::optional<std::chrono::milliseconds> lateDelay(const std::filesystem::path& slowFile, std::mt19937& random) {
  if (slowFile.empty()) return std::nullopt;
  std::ifstream in(slowFile);
  if (!in) return std::nullopt;
  double low = 6;
  double high = 15;
  if (double a = 0, b = 0; in >> a >> b && a >= 0 && b >= a) {
    low = a;
    high = b;
  }
  std::uniform_real_distribution<double> seconds(low, high);
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds(random) * 1000));
}

/// What both handlers share; they run on the NATS client's threads.
struct Core {
  std::mutex mutex;
  std::vector<std::filesystem::path> recordings;  ///< task id N is recordings[N-1]
  std::size_t handedOut = 0;
  bool toldEmpty = false;
  std::set<std::string> received;  ///< external ids already transcribed
  std::filesystem::path results;
  std::filesystem::path drainFile;  ///< once it exists, no task is handed out; empty: none
  std::filesystem::path slowFile;   ///< while it exists, task requests are answered late; empty: never
  std::mt19937 random{1414};        ///< draws the late answers' delays
  sandbox::EventLog events{"core"};
  LateReplies* late = nullptr;  ///< set while the subscriptions run
};

void reply(natsConnection* nc, natsMsg* msg, const std::string& body) {
  const char* subject = natsMsg_GetReply(msg);
  if (subject == nullptr) return;
  reply(nc, subject, body);
}

void onTaskRequest(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto& core = *static_cast<Core*>(closure);
  std::string body;
  {
    std::lock_guard lock(core.mutex);
    std::error_code ignored;
    const bool draining = !core.drainFile.empty() && std::filesystem::exists(core.drainFile, ignored);
    if (!draining && core.handedOut < core.recordings.size()) {
      const std::filesystem::path& file = core.recordings[core.handedOut++];
      body = fmt::format("[1,{{\"id\":{},\"filename\":", core.handedOut);
      json::appendJsonString(body, file.string());
      body += "}]";
      sandbox::Event task("task");
      task.number("id", core.handedOut).text("file", file.string());
      const char* subject = natsMsg_GetReply(msg);
      if (auto delay = lateDelay(core.slowFile, core.random); delay && subject != nullptr && core.late != nullptr) {
        voice.say("task {} handed out in {} ms: {}", core.handedOut, delay->count(), file.string());
        task.number("delay_ms", delay->count());
        core.late->post(std::chrono::steady_clock::now() + *delay, subject, std::move(body), std::move(task));
        natsMsg_Destroy(msg);
        return;
      }
      voice.say("task {} handed out: {}", core.handedOut, file.string());
      core.events.write(task);
    } else {
      // -8: nothing left to transcribe.
      body = "[-8,null]";
      if (!core.toldEmpty) {
        voice.say("no recording left");
        core.events.write(sandbox::Event("no-task-left"));
      }
      core.toldEmpty = true;
    }
  }
  reply(nc, msg, body);
  natsMsg_Destroy(msg);
}

/// Appends one line to `file` with a single write, so a reader never sees half
/// of it. Returns 0, or the errno of the step that failed.
int appendLine(const std::filesystem::path& file, const std::string& line) {
  sys::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return errno;
  if (int error = sys::writeAll(fd.get(), line + "\n"); error != 0) return error;
  return fd.close();
}

void onHandOver(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto& core = *static_cast<Core*>(closure);
  std::string data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  rapidjson::Document doc;
  doc.Parse(data.data(), data.size());
  // Expected: [["<external id>",<transcription>],{}]
  const rapidjson::Value* args = nullptr;
  if (!doc.HasParseError() && doc.IsArray() && doc.Size() >= 1 && doc[0].IsArray()) args = &doc[0];
  if (args == nullptr || args->Size() != 2 || !(*args)[0].IsString()) {
    voice.complain("hand-over not understood: {}", data);
    reply(nc, msg, "[-1,null]");
    natsMsg_Destroy(msg);
    return;
  }
  std::string id((*args)[0].GetString(), (*args)[0].GetStringLength());
  const rapidjson::Value& transcription = (*args)[1];
  rapidjson::StringBuffer compact;
  rapidjson::Writer<rapidjson::StringBuffer> writer(compact);
  transcription.Accept(writer);

  std::string line = "{\"id\":";
  json::appendJsonString(line, id);
  line += ",\"transcription\":";
  line += compact.GetString();
  line += '}';

  std::string shown;
  sandbox::Event event("transcription");
  event.text("id", id);
  auto text = transcription.IsObject() ? transcription.FindMember("text") : rapidjson::Value::ConstMemberIterator();
  if (transcription.IsObject() && text != transcription.MemberEnd() && text->value.IsString()) {
    const std::string_view words(text->value.GetString(), text->value.GetStringLength());
    shown = fmt::format("\"{}\"", words);
    event.text("text", words);
  } else {
    shown = compact.GetString();
  }
  event.json("transcription", compact.GetString());

  {
    std::lock_guard lock(core.mutex);
    std::string name = "unknown recording";
    char* end = nullptr;
    unsigned long long n = std::strtoull(id.c_str(), &end, 10);
    if (!id.empty() && *end == '\0' && n >= 1 && n <= core.recordings.size()) {
      name = core.recordings[n - 1].filename().string();
      event.text("file", name);
    }
    bool again = !core.received.insert(id).second;
    event.flag("again", again);
    if (int error = appendLine(core.results, line); error != 0)
      voice.complain("cannot append to {}: {}", core.results.string(), sys::systemErrnoText(error));
    voice.say("recording {} ({}) transcribed{}: {}", id, name, again ? " again" : "", shown);
    core.events.write(event);
  }
  reply(nc, msg, "[1,null]");
  natsMsg_Destroy(msg);
}

int run(int argc, char** argv) {
  auto options = sandbox::optionsOrExit(
      argc, argv, {"nats", "recordings", "results", "connect-wait", "events", "drain-file", "slow-file"}, kUsage,
      voice);
  if (!options) return options.error();
  if (!options->contains("recordings") || !options->contains("results")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string url = options->contains("nats") ? options->at("nats") : "nats://127.0.0.1:4222";
  const auto connectWait =
      std::chrono::seconds(options->contains("connect-wait") ? std::stoi(options->at("connect-wait")) : 10);

  Core core;
  if (options->contains("events")) {
    if (auto opened = core.events.open(options->at("events")); !opened) {
      voice.complain("{}", opened.error().text);
      return 1;
    }
  }
  auto recordings = sandbox::listRecordings(options->at("recordings"));
  if (!recordings) {
    voice.complain("{}", recordings.error().text);
    return 1;
  }
  core.recordings = std::move(*recordings);
  core.results = std::filesystem::absolute(options->at("results"));
  if (options->contains("drain-file")) core.drainFile = std::filesystem::absolute(options->at("drain-file"));
  if (options->contains("slow-file")) core.slowFile = std::filesystem::absolute(options->at("slow-file"));
  // Emptied at start: the file holds this run's transcriptions only.
  if (sys::UniqueFd results(::open(core.results.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)); !results) {
    voice.complain("cannot write {}: {}", core.results.string(), sys::systemErrnoText(errno));
    return 1;
  }

  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetMaxReconnect(opts, -1);
  // The broker may still be starting: try again for a while, unless told to stop.
  const auto giveUp = std::chrono::steady_clock::now() + connectWait;
  natsStatus status = NATS_OK;
  while ((status = natsConnection_Connect(&nc, opts)) != NATS_OK) {
    if (std::chrono::steady_clock::now() >= giveUp) {
      voice.complain("cannot connect to {}: {}", url, natsStatus_GetText(status));
      natsOptions_Destroy(opts);
      return 1;
    }
    if (sandbox::waitForStopSignal(250ms) != 0) {
      natsOptions_Destroy(opts);
      return 0;
    }
  }

  LateReplies late(nc, core.events);
  core.late = &late;
  natsSubscription* tasks = nullptr;
  natsSubscription* handOvers = nullptr;
  status = natsConnection_Subscribe(&tasks, nc, kTaskSubject, onTaskRequest, &core);
  if (status == NATS_OK) status = natsConnection_Subscribe(&handOvers, nc, kHandOverSubject, onHandOver, &core);
  if (status == NATS_OK) status = natsConnection_Flush(nc);
  int exitCode = 0;
  if (status != NATS_OK) {
    voice.complain("cannot subscribe: {}", natsStatus_GetText(status));
    exitCode = 1;
  } else {
    voice.say("serving {} recordings from {} on {}; results go to {}", core.recordings.size(),
              std::filesystem::absolute(options->at("recordings")).lexically_normal().string(), url,
              core.results.string());
    std::string paths = "[";
    for (const std::filesystem::path& file : core.recordings) {
      if (paths.size() > 1) paths += ',';
      json::appendJsonString(paths, file.string());
    }
    paths += ']';
    sandbox::Event serving("serving");
    serving.json("recordings", paths).text("nats", url).text("results", core.results.string());
    core.events.write(serving);
    int signal = sandbox::waitForStopSignal();
    voice.say("stopping on signal {}", signal);
    core.events.write(sandbox::Event("stopping").number("signal", signal));
  }

  // Let a handler that is running finish before the state it uses goes away.
  for (natsSubscription* sub : {tasks, handOvers}) {
    if (sub == nullptr) continue;
    if (natsSubscription_Drain(sub) == NATS_OK) natsSubscription_WaitForDrainCompletion(sub, 5000);
  }
  late.stop();
  natsConnection_Close(nc);
  natsSubscription_Destroy(tasks);
  natsSubscription_Destroy(handOvers);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  nats_Close();
  if (exitCode == 0) {
    voice.say("stopped");
    core.events.write(sandbox::Event("stopped"));
  }
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  sandbox::blockStopSignals();
  return run(argc, argv);
}
