// sandbox-stt: a stand-in for the speech-to-text service. It speaks the HTTP
// interface the agent uses (/poll_all, /transcribe, /remove; jobs kept per
// X-User) and transcribes for real, one job at a time, with sox and pocketsphinx.

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "internal/sys/errno_text.h"
#include "sandbox/events.h"
#include "sandbox/job_store.h"
#include "sandbox/options.h"
#include "sandbox/recognizer.h"
#include "sandbox/say.h"
#include "sandbox/stop_signals.h"

namespace {

// Runs an HTTP server whose handlers file, list and remove jobs in one store, while a single
// worker thread takes the waiting jobs, has external tools transcribe each upload and puts the
// outcome back into the store. The handlers and the worker meet only through that store and the
// event log. Setup goes from options to work folder to bound port before either thread starts, so
// a failure up to there can simply return. After a stop signal, both threads are joined before the
// leftover uploads are deleted.
constexpr const char* kUsage =
    "usage: sandbox-stt [--listen HOST:PORT] [--work DIR] [--sox PATH] [--pocketsphinx PATH]\n"
    "                   [--events EVENTS]\n"
    "Serves POST /poll_all, /transcribe and /remove on HOST:PORT (default 127.0.0.1:8080; port 0\n"
    "takes a free one) and transcribes uploads one at a time with sox and pocketsphinx_continuous,\n"
    "keeping the uploads in DIR (default: a new folder under $TMPDIR, removed at the end).\n"
    "Prints \"HH:MM:SS.mmm stt: listening on http://HOST:PORT\" once ready, then one line per job\n"
    "state change. With --events, also appends each event as one JSON line to EVENTS:\n"
    "listening, job (with its status), removed, dropped, stopping, stopped.\n"
    "Stops on SIGINT or SIGTERM.\n";

constexpr sandbox::Voice voice{"stt"};

/// Takes waiting jobs oldest first and transcribes each, until the store stops.
void work(sandbox::JobStore& store, const sandbox::RecognizerTools& tools, const std::filesystem::path& workDir,
          const std::atomic<bool>& stopping, sandbox::EventLog& events) {
  while (auto job = store.takeNext()) {
    events.write(sandbox::jobEvent(*job));
    voice.say("{} status {} (in progress)", job->id, fmt::underlying(sandbox::JobStatus::InProgress));
    auto outcome = sandbox::transcribe(tools, job->upload, workDir, stopping);
    // The upload goes as soon as the transcription returns, whether it succeeded or failed; from
    // here on only the outcome's text is needed.
    sandbox::removeQuietly(job->upload);
    // On a stop the transcription may have been cut short, so its outcome is not stored and no
    // status is reported for the job.
    if (stopping.load()) break;
    // Empty when a /remove took the job out during the transcription; the outcome then has nowhere
    // to go and is logged as "dropped".
    auto finished = store.finish(job->id, outcome);
    if (!finished) {
      voice.say("{} finished after it was removed; result dropped", job->id);
    } else if (outcome) {
      voice.say("{} status {} (done): \"{}\"", job->id, fmt::underlying(sandbox::JobStatus::Done), *outcome);
    } else {
      voice.say("{} status {} (failed): {}", job->id, fmt::underlying(sandbox::JobStatus::Failed),
                outcome.error().text);
    }

    events.write(finished ? sandbox::jobEvent(*finished) : sandbox::Event("dropped").text("job", job->id));
  }
}

// Returns the exit code: 2 for a malformed --listen, 1 when the event log, work folder or port
// cannot be set up, 0 after an orderly stop.
int run(int argc, char** argv) {
  auto options = sandbox::optionsOrExit(argc, argv, {"listen", "work", "sox", "pocketsphinx", "events"}, kUsage, voice);
  if (!options) return options.error();
  std::string listen = options->contains("listen") ? options->at("listen") : "127.0.0.1:8080";
  // The last colon splits host from port, so a host with colons of its own stays whole: "::1:9000"
  // gives "::1" and 9000.
  std::size_t colon = listen.rfind(':');
  int port = -1;
  if (colon != std::string::npos) {
    char* end = nullptr;
    long n = std::strtol(listen.c_str() + colon + 1, &end, 10);
    // The length check is needed because strtol reads an empty text as 0: "localhost:" would
    // otherwise pass as port 0. The end check turns away trailing characters, as in "8080x".
    if (colon + 1 < listen.size() && *end == '\0' && n >= 0 && n <= 65535) port = static_cast<int>(n);
  }
  // A missing colon also ends here, as it leaves port at -1, so the substr below always has a real
  // position. ":8080" is refused for its empty host.
  if (port < 0 || colon == 0) {
    voice.complain("--listen wants HOST:PORT, got {}", listen);
    return 2;
  }
  const std::string host = listen.substr(0, colon);

  sandbox::EventLog events{"stt"};
  if (options->contains("events")) {
    if (auto opened = events.open(options->at("events")); !opened) {
      voice.complain("{}", opened.error().text);
      return 1;
    }
  }

  sandbox::RecognizerTools tools;
  if (options->contains("sox")) tools.sox = options->at("sox");
  if (options->contains("pocketsphinx")) tools.pocketsphinx = options->at("pocketsphinx");

  std::filesystem::path workDir;
  // Only a folder made here is deleted at the end; one given with --work stays, and just the
  // uploads in it are removed.
  bool ownWorkDir = !options->contains("work");
  if (ownWorkDir) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sandbox-stt.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      voice.complain("cannot make a work folder: {}", sys::systemErrnoText(errno));
      return 1;
    }
    workDir = pattern;
  } else {
    workDir = std::filesystem::absolute(options->at("work"));
    std::error_code ec;
    std::filesystem::create_directories(workDir, ec);
    if (ec) {
      voice.complain("cannot make {}: {}", workDir.string(), ec.message());
      return 1;
    }
  }

  sandbox::JobStore store;
  httplib::Server server;
  // The agent opens a fresh connection per exchange; an idle one must not hold up the stop.
  server.set_keep_alive_timeout(1);

  // The handlers run on the server's threads and hold run()'s locals by reference, so run() must
  // not return before the serving thread is joined.
  server.Post("/transcribe", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string user = req.get_header_value("X-User");
    const std::string externalId = req.get_header_value("X-Id");
    // Saved as .mp3, as the agent declares audio/mpeg; sox still recognises
    // WAV and the other self-describing formats by their headers.
    auto filed = sandbox::fileUpload(store, workDir, ".mp3", user, externalId, req.body, [&](const sandbox::Job& job) {
      events.write(
          sandbox::jobEvent(job).text("user", user).number("bytes", static_cast<std::int64_t>(req.body.size())));
      voice.say("{} status {} (waiting): recording {} uploaded by {}, {} bytes", job.id,
                fmt::underlying(sandbox::JobStatus::Waiting), externalId, user, req.body.size());
    });
    if (!filed) {
      voice.complain("{}", filed.error().text);
      res.status = 500;
      res.set_content("could not save the upload", "text/plain");
      return;
    }
    res.set_content(filed->id, "text/plain");
  });

  server.Post("/poll_all", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(store.pollJson(req.get_header_value("X-User")), "application/json");
  });

  server.Post("/remove", [&](const httplib::Request& req, httplib::Response& res) {
    auto removed = sandbox::removeJobs(store, req.get_header_value("X-User"), req.body);
    if (!removed) {
      res.status = 400;
      res.set_content(removed.error().text, "text/plain");
      return;
    }
    // Only the jobs the store gave back are reported, one event for each.
    for (const sandbox::Job& job : *removed) {
      voice.say("{} removed", job.id);
      events.write(sandbox::Event("removed").text("job", job.id));
    }
    res.set_content("{}", "application/json");
  });

  // Both ways of binding are brought to one form, the port or -1. With port 0 the system picks
  // one, and bound, not port, is what the URL has to show.
  int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    voice.complain("cannot listen on {}", listen);
    if (ownWorkDir) std::filesystem::remove_all(workDir);
    return 1;
  }

  std::atomic<bool> stopping = false;
  std::thread serving([&] { server.listen_after_bind(); });
  std::thread worker([&] { work(store, tools, workDir, stopping, events); });
  const std::string url = fmt::format("http://{}:{}", host, bound);
  voice.say("listening on {}", url);
  events.write(sandbox::Event("listening").text("url", url));

  int signal = sandbox::waitForStopSignal();
  voice.say("stopping on signal {}", signal);
  events.write(sandbox::Event("stopping").number("signal", signal));
  // Raised before the store stops and before the joins, so that a worker coming out of a
  // transcription sees it and leaves its loop.
  stopping = true;
  store.stop();
  server.stop();
  // Once the server's thread has ended no handler can file another job, so the list of leftovers
  // below is complete.
  serving.join();
  worker.join();
  // Jobs that were still waiting never reached the worker's own clean-up, so their uploads are
  // deleted here.
  for (const sandbox::Job& job : store.all()) sandbox::removeQuietly(job.upload);
  if (ownWorkDir) {
    std::error_code ignored;
    // The error_code form does not throw on a file system error, so a failed clean-up still lets
    // the "stopped" event be written.
    std::filesystem::remove_all(workDir, ignored);
  }
  voice.say("stopped");
  events.write(sandbox::Event("stopped"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before any thread is started: threads inherit the signal mask, and a stop signal has
  // to stay blocked in all of them for sigwait to receive it.
  sandbox::blockStopSignals();
  return run(argc, argv);
}
