// soak-stt: the STT service of the soak run (scripts/soak). It serves the
// agent's interface (/poll_all, /transcribe, /remove; jobs kept per X-User) for
// any number of users, "transcribes" an upload after a fixed delay into the
// FNV-1a digest of its bytes, so that the run can check every transcription
// against the file it came from, and misbehaves on request (/soak/fault).

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/sys/errno_text.h"
#include "sandbox/events.h"
#include "sandbox/job_store.h"
#include "sandbox/options.h"
#include "sandbox/say.h"
#include "sandbox/stop_signals.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: soak-stt --work DIR [--listen HOST:PORT] [--delay-ms MS] [--workers N] [--events EVENTS]\n"
    "Serves POST /poll_all, /transcribe and /remove on HOST:PORT (default 127.0.0.1:0, a free port)\n"
    "for every X-User. A job is done MS milliseconds (default 1000) after a worker (N, default 4)\n"
    "takes it, its text \"fnv1a64:<16 hex digits>\", the FNV-1a 64-bit digest of the uploaded bytes.\n"
    "Uploads are kept in DIR until removed.\n"
    "POST /soak/fault, on a port of its own on HOST (the \"control\" of the listening event), with the\n"
    "body \"MODE SECONDS [ARG]\" makes it misbehave for SECONDS:\n"
    "  500, 503       every request of the agent's interface is answered with that status\n"
    "  reset          every reply breaks off after its headers (the connection is closed)\n"
    "  stall          every reply waits ARG seconds first\n"
    "  upload-stall   an upload of user ARG is filed, then its reply waits SECONDS\n"
    "  fail           jobs filed meanwhile are listed, then fail (status 4)\n"
    "  busy           every upload is answered 429 with Retry-After: ARG (whole seconds)\n"
    "  restart        the service restarts: its listener is closed (connections refused) for\n"
    "                 SECONDS, replies under way break off, and every job, failed ones included, is\n"
    "                 forgotten; job ids keep counting up\n"
    "With --events, appends each event as one JSON line to EVENTS: listening (with the control URL),\n"
    "job (on filing, with user and bytes, and on each change of status), removed, fault (a fault\n"
    "switched on), faulted (a request the fault answered), forgotten (a job a restart dropped),\n"
    "restarted (listening again), stopping, stopped. Stops on SIGINT or SIGTERM.\n";

constexpr sandbox::Voice voice{"soak-stt"};

/// The FNV-1a 64-bit digest of `bytes`, as the text of a transcription.
std::string digestText(const std::string& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("fnv1a64:{:016x}", hash);
}

/// Threads serving requests: enough for every agent of a large run to wait in
/// a stall with room to spare.
constexpr std::size_t kServerThreads = 128;

/// The faults switched on, each until its own deadline. Safe to use from every thread.
class Faults {
 public:
  struct Active {
    Clock::time_point until;
    std::string arg;
  };

  void set(const std::string& mode, std::chrono::milliseconds length, const std::string& arg) {
    std::lock_guard lock(mutex_);
    active_[mode] = Active{Clock::now() + length, arg};
  }

  /// The fault `mode` when it is on now.
  std::optional<Active> on(const std::string& mode) const {
    std::lock_guard lock(mutex_);
    auto found = active_.find(mode);
    if (found == active_.end() || found->second.until <= Clock::now()) return std::nullopt;
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Active> active_;
};

/// A wait that a stop cuts short.
class Sleeper {
 public:
  void sleep(std::chrono::milliseconds length) {
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, length, [&] { return stopping_; });
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    woken_.notify_all();
  }
  bool stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  bool stopping_ = false;
};

/// A job's event, with its user: the soak's judge tells the agents apart by it.
sandbox::Event jobEventOfUser(const sandbox::Job& job) { return sandbox::jobEvent(job).text("user", job.user); }

sys::Result<std::string> readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return sys::fail("cannot read " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// One life of the listener the agents talk to; the "restart" fault ends it
/// and, after the fault's time, opens the next. Its stalled replies wait on
/// `stalls`, which its end cuts short.
struct Listener {
  std::unique_ptr<httplib::Server> server;
  std::thread serving;
  std::shared_ptr<Sleeper> stalls;
};

struct Service {
  sandbox::JobStore store;
  Faults faults;
  Sleeper sleeper;  ///< the workers' delay and a restart's time down; cut short at the stop
  sandbox::EventLog events{"stt"};
  std::filesystem::path workDir;
  std::chrono::milliseconds delay{1000};
  std::mutex failingMutex;
  std::set<std::string> failing;  ///< jobs filed while "fail" was on
  std::string host;
  int port = 0;  ///< the agents' port: chosen at the first listen, kept across restarts
  std::mutex listenerMutex;
  std::optional<Listener> listener;  ///< none while a restart keeps the service down
  std::mutex restartMutex;
  std::thread restarter;
  bool restarting = false;  ///< under restartMutex
};

void work(Service& service) {
  while (auto job = service.store.takeNext()) {
    service.events.write(jobEventOfUser(*job));
    service.sleeper.sleep(service.delay);
    if (service.sleeper.stopping()) break;
    bool fail = false;
    {
      std::lock_guard lock(service.failingMutex);
      fail = service.failing.erase(job->id) > 0;
    }
    sys::Result<std::string> outcome = fail ? sys::fail("failed on purpose (soak fault)") : readFile(job->upload);
    if (outcome) outcome = digestText(*outcome);
    auto finished = service.store.finish(job->id, outcome);
    service.events.write(finished ? jobEventOfUser(*finished) : sandbox::Event("dropped").text("job", job->id));
  }
}

void writeFaulted(Service& service, const httplib::Request& req, std::string_view mode) {
  service.events.write(sandbox::Event("faulted")
                           .text("mode", mode)
                           .text("path", req.path)
                           .text("user", req.get_header_value("X-User"))
                           .text("recording", req.get_header_value("X-Id")));
}

/// A reply that breaks off after its headers: a declared length and a
/// provider that gives up, so the connection is closed without the body.
void breakOff(httplib::Response& res) {
  res.set_content_provider(64, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

/// After a stall: when the listener's life ended meanwhile (a restart), the
/// reply breaks off, as a process that went away would leave it; returns true then.
bool cutByRestart(Service& service, const Sleeper& stalls, const httplib::Request& req, httplib::Response& res) {
  if (!stalls.stopping()) return false;
  writeFaulted(service, req, "restart");
  breakOff(res);
  return true;
}

/// Answers `req` in place of the service when a fault says so; returns true then.
/// A stall only delays, so it returns false after its wait, unless a restart cut it.
bool answeredByFault(Service& service, Sleeper& stalls, const httplib::Request& req, httplib::Response& res) {
  for (int status : {500, 503}) {
    if (service.faults.on(std::to_string(status))) {
      writeFaulted(service, req, std::to_string(status));
      res.status = status;
      res.set_content(fmt::format("soak fault {}", status), "text/plain");
      return true;
    }
  }
  if (service.faults.on("reset")) {
    writeFaulted(service, req, "reset");
    breakOff(res);
    return true;
  }
  if (auto stall = service.faults.on("stall")) {
    writeFaulted(service, req, "stall");
    stalls.sleep(std::chrono::milliseconds(std::atoi(stall->arg.c_str()) * 1000));
    return cutByRestart(service, stalls, req, res);
  }
  return false;
}

/// The agent's interface on `server`; `stalls` is the listener's life.
void serveAgents(Service& service, httplib::Server& server, const std::shared_ptr<Sleeper>& stalls) {
  server.Post("/transcribe", [&service, stalls](const httplib::Request& req, httplib::Response& res) {
    if (answeredByFault(service, *stalls, req, res)) return;
    const std::string user = req.get_header_value("X-User");
    const std::string externalId = req.get_header_value("X-Id");
    if (auto busy = service.faults.on("busy")) {
      service.events.write(sandbox::Event("faulted")
                               .text("mode", "busy")
                               .text("path", req.path)
                               .text("user", user)
                               .text("recording", externalId)
                               .text("retry_after", busy->arg));
      res.status = 429;
      res.set_header("Retry-After", busy->arg);
      res.set_content("soak fault busy", "text/plain");
      return;
    }
    auto filed = sandbox::fileUpload(
        service.store, service.workDir, ".upload", user, externalId, req.body, [&](const sandbox::Job& job) {
          if (service.faults.on("fail")) {
            std::lock_guard lock(service.failingMutex);
            service.failing.insert(job.id);
          }
          service.events.write(jobEventOfUser(job).number("bytes", static_cast<std::int64_t>(req.body.size())));
        });
    if (!filed) {
      res.status = 500;
      res.set_content("could not save the upload", "text/plain");
      return;
    }
    if (auto stall = service.faults.on("upload-stall"); stall && stall->arg == user) {
      writeFaulted(service, req, "upload-stall");
      stalls->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(stall->until - Clock::now()));
      if (cutByRestart(service, *stalls, req, res)) return;
    }
    res.set_content(filed->id, "text/plain");
  });

  server.Post("/poll_all", [&service, stalls](const httplib::Request& req, httplib::Response& res) {
    if (answeredByFault(service, *stalls, req, res)) return;
    res.set_content(service.store.pollJson(req.get_header_value("X-User")), "application/json");
  });

  server.Post("/remove", [&service, stalls](const httplib::Request& req, httplib::Response& res) {
    if (answeredByFault(service, *stalls, req, res)) return;
    const std::string user = req.get_header_value("X-User");
    auto removed = sandbox::removeJobs(service.store, user, req.body);
    if (!removed) {
      res.status = 400;
      res.set_content(removed.error().text, "text/plain");
      return;
    }
    for (const sandbox::Job& job : *removed) {
      service.events.write(
          sandbox::Event("removed").text("job", job.id).text("recording", job.externalId).text("user", user));
    }
    res.set_content("{}", "application/json");
  });
}

/// Opens the agents' listener on the service's host and port (a free port
/// the first time, kept from then on) and serves it on a thread of its own.
/// Returns false when the port cannot be bound.
bool openListener(Service& service) {
  auto stalls = std::make_shared<Sleeper>();
  auto server = std::make_unique<httplib::Server>();
  server->set_keep_alive_timeout(1);
  serveAgents(service, *server, stalls);
  // Each stalled reply holds a thread for its whole wait; with many agents
  // stalled at once (and those killed meanwhile) a small pool would run out.
  server->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  const int bound = service.port == 0 ? server->bind_to_any_port(service.host)
                                      : (server->bind_to_port(service.host, service.port) ? service.port : -1);
  if (bound <= 0) return false;
  service.port = bound;
  httplib::Server* serving = server.get();
  std::thread thread([serving] { serving->listen_after_bind(); });
  // Until it runs, stop() would not close the listening socket.
  while (!serving->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard lock(service.listenerMutex);
  service.listener = Listener{std::move(server), std::move(thread), std::move(stalls)};
  return true;
}

/// Closes the agents' listener: new connections are refused from here on,
/// stalled replies break off, and the replies under way end before it returns.
void closeListener(Service& service) {
  std::optional<Listener> listener;
  {
    std::lock_guard lock(service.listenerMutex);
    listener.swap(service.listener);
  }
  if (!listener) return;
  listener->server->stop();
  listener->stalls->stop();
  listener->serving.join();
}

/// The "restart" fault's start: the listener closed and every job forgotten
/// (each a "forgotten" event), before the fault switch answers.
void goDown(Service& service) {
  closeListener(service);
  {
    std::lock_guard lock(service.failingMutex);
    service.failing.clear();
  }
  for (const sandbox::Job& job : service.store.forgetAll()) {
    sandbox::removeQuietly(job.upload);
    service.events.write(sandbox::Event("forgotten")
                             .text("job", job.id)
                             .number("status", static_cast<int>(job.status))
                             .text("recording", job.externalId)
                             .text("user", job.user));
  }
}

/// The "restart" fault's end, on the restarter's thread: at `up`, the
/// listener open again on the same port ("restarted").
void comeBack(Service& service, Clock::time_point up) {
  service.sleeper.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(up - Clock::now()));
  bool complained = false;
  while (!service.sleeper.stopping() && !openListener(service)) {
    // The port may be taken for a moment (an outgoing connection's source port).
    if (!std::exchange(complained, true)) voice.complain("cannot listen on port {} again; retrying", service.port);
    service.sleeper.sleep(std::chrono::milliseconds(100));
  }
  if (!service.sleeper.stopping()) {
    service.events.write(
        sandbox::Event("restarted").text("url", fmt::format("http://{}:{}", service.host, service.port)));
  }
  std::lock_guard lock(service.restartMutex);
  service.restarting = false;
}

/// Whether `arg` is a whole number of seconds, as Retry-After carries it.
bool wholeSeconds(const std::string& arg) {
  return !arg.empty() && arg.size() <= 5 && arg.find_first_not_of("0123456789") == std::string::npos;
}

void serveControl(Service& service, httplib::Server& control) {
  control.Post("/soak/fault", [&service](const httplib::Request& req, httplib::Response& res) {
    std::istringstream words(req.body);
    std::string mode;
    double seconds = 0;
    std::string arg;
    words >> mode >> seconds >> arg;
    static const std::set<std::string> kModes{"500",          "503",  "reset", "stall",
                                              "upload-stall", "fail", "busy",  "restart"};
    if (!kModes.contains(mode) || seconds <= 0 || (mode == "busy" && !wholeSeconds(arg))) {
      res.status = 400;
      res.set_content("want: MODE SECONDS [ARG]", "text/plain");
      return;
    }
    const auto length = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    if (mode == "restart") {
      std::lock_guard lock(service.restartMutex);
      if (service.restarting) {
        res.status = 409;
        res.set_content("a restart is under way", "text/plain");
        return;
      }
      service.restarting = true;
      if (service.restarter.joinable()) service.restarter.join();  // the last one, ended
      service.events.write(sandbox::Event("fault").text("mode", mode).text("arg", arg).number("ms", length.count()));
      const Clock::time_point up = Clock::now() + length;
      goDown(service);
      service.restarter = std::thread([&service, up] { comeBack(service, up); });
    } else {
      service.faults.set(mode, length, arg);
      service.events.write(sandbox::Event("fault").text("mode", mode).text("arg", arg).number("ms", length.count()));
    }
    res.set_content("ok", "text/plain");
  });
}

int run(int argc, char** argv) {
  auto options = sandbox::optionsOrExit(argc, argv, {"listen", "work", "delay-ms", "workers", "events"}, kUsage, voice);
  if (!options) return options.error();
  if (!options->contains("work")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string listen = options->contains("listen") ? options->at("listen") : "127.0.0.1:0";
  std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    voice.complain("--listen wants HOST:PORT, got {}", listen);
    return 2;
  }
  const int workers = options->contains("workers") ? std::atoi(options->at("workers").c_str()) : 4;

  Service service;
  service.host = listen.substr(0, colon);
  service.port = std::atoi(listen.c_str() + colon + 1);
  if (options->contains("delay-ms"))
    service.delay = std::chrono::milliseconds(std::atoi(options->at("delay-ms").c_str()));
  if (options->contains("events")) {
    if (auto opened = service.events.open(options->at("events")); !opened) {
      voice.complain("{}", opened.error().text);
      return 1;
    }
  }
  service.workDir = std::filesystem::absolute(options->at("work"));
  std::error_code ec;
  std::filesystem::create_directories(service.workDir, ec);
  if (ec) {
    voice.complain("cannot make {}: {}", service.workDir.string(), ec.message());
    return 1;
  }

  // The fault switch on a listener of its own: it answers while the agents'
  // listener is down.
  httplib::Server control;
  serveControl(service, control);
  const int controlPort = control.bind_to_any_port(service.host);
  if (controlPort <= 0 || !openListener(service)) {
    voice.complain("cannot listen on {}", listen);
    return 1;
  }
  std::thread controlling([&] { control.listen_after_bind(); });
  while (!control.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::thread> pool;
  for (int i = 0; i < std::max(workers, 1); ++i) pool.emplace_back([&] { work(service); });
  const std::string url = fmt::format("http://{}:{}", service.host, service.port);
  voice.say("listening on {}", url);
  service.events.write(sandbox::Event("listening")
                           .text("url", url)
                           .text("control", fmt::format("http://{}:{}", service.host, controlPort)));

  int signal = sandbox::waitForStopSignal();
  service.events.write(sandbox::Event("stopping").number("signal", signal));
  service.sleeper.stop();
  service.store.stop();
  control.stop();
  controlling.join();
  // No restart starts once the fault switch is closed; the one under way ends with the sleeper's stop.
  if (service.restarter.joinable()) service.restarter.join();
  closeListener(service);
  for (std::thread& worker : pool) worker.join();
  for (const sandbox::Job& job : service.store.all()) sandbox::removeQuietly(job.upload);
  service.events.write(sandbox::Event("stopped"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sandbox::blockStopSignals();
  return run(argc, argv);
}
