/*
 * Runs an httplib server on its own thread, records what it receives and answers with scripted
 * replies. Requests reach handle(), which under mutex_ stores a record, picks the reply and copies
 * the path's hook, then runs the hook and writes the response with the lock released. Test threads
 * script replies and read records through the same mutex_. Two kinds of waiter share changed_:
 * waitForRequests() looks for new records, stalled hooks for released_, hence notify_all.
 */
#include "tests/support/fake_stt.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace support {

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

namespace {

// SSLServer reports unusable files through is_valid() rather than by throwing. A null client CA
// means that clients are not asked for a certificate.
std::unique_ptr<httplib::Server> makeTlsServer(const FakeSttTls& tls) {
  auto server = std::make_unique<httplib::SSLServer>(tls.certFile.c_str(), tls.keyFile.c_str(),
                                                     tls.clientCaFile.empty() ? nullptr : tls.clientCaFile.c_str());
  if (!server->is_valid()) throw std::runtime_error("fake STT service could not load its TLS files");
  return server;
}

}  // namespace

FakeStt::FakeStt() : FakeStt(std::make_unique<httplib::Server>(), "http") {}

FakeStt::FakeStt(const FakeSttTls& tls) : FakeStt(makeTlsServer(tls), "https") {}

// server_ refers to the object owned_ holds, so owned_ must stay declared before it: members are
// initialised in declaration order.
FakeStt::FakeStt(std::unique_ptr<httplib::Server> server, std::string scheme)
    : owned_(std::move(server)), server_(*owned_), scheme_(std::move(scheme)) {
  // A client that keeps its connection open must not hold up the destructor.
  server_.set_keep_alive_timeout(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
  server_.Options(".*", handler);
  // Binding before the thread starts fixes port_ while only this thread exists, and lets a bind
  // failure reach the caller as an exception.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake STT service could not bind a port on 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() does nothing to a server that has not started its loop yet, so the
  // destructor could otherwise leave the thread serving forever.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      server_.stop();
      thread_.detach();
      throw std::runtime_error("fake STT service did not start serving");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeStt::~FakeStt() {
  {
    // Stalled hooks must be let go before the join: httplib's loop waits for its workers when it
    // ends, so one still blocked in waitUntilReleased() would hang the destructor.
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeStt::url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

void FakeStt::setReply(const std::string& path, int status, std::string body) {
  SttReply reply;
  reply.status = status;
  reply.body = std::move(body);
  setReply(path, std::move(reply));
}

void FakeStt::setReply(const std::string& path, SttReply reply) {
  std::lock_guard lock(mutex_);
  defaults_[path] = std::move(reply);
}

void FakeStt::queueReply(const std::string& path, SttReply reply) {
  std::lock_guard lock(mutex_);
  queued_[path].push_back(std::move(reply));
}

void FakeStt::setHook(const std::string& path, Hook hook) {
  std::lock_guard lock(mutex_);
  hooks_[path] = std::move(hook);
}

void FakeStt::stall(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    // One flag serves all stalled paths, so release() frees them together and a later stall()
    // makes them hold again. The hook stays installed after release(), but returns at once while
    // the flag is true.
    released_ = false;
  }
  // setHook() takes mutex_ itself, so the lock above has to be given up first. It also replaces a
  // hook set earlier for this path.
  setHook(path, [this](const RecordedRequest&, SttReply&) { waitUntilReleased(); });
}

void FakeStt::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

void FakeStt::waitUntilReleased() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return released_; });
}

std::vector<RecordedRequest> FakeStt::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeStt::requestsTo(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(matching),
               [&path](const RecordedRequest& r) { return r.path == path; });
  return matching;
}

bool FakeStt::waitForRequests(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts the whole history on each wake-up, so requests that came before the call count too. On
  // timeout the result is that of one last count.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&path](const RecordedRequest& r) { return r.path == path; })) >=
           count;
  });
}

void FakeStt::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest recorded{.method = req.method,
                           .target = req.target,
                           .path = req.path,
                           .headers = req.headers,
                           .chunked = false,
                           .body = req.body};
  auto encoding = recorded.header("Transfer-Encoding");
  // A substring test, so a list such as "gzip, chunked" counts as chunked.
  recorded.chunked = encoding && encoding->find("chunked") != std::string::npos;

  SttReply reply{.status = 404, .body = "", .contentType = "text/plain", .cutAfter = std::nullopt};
  Hook hook;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    // The reply is fixed on arrival, before the hook runs: a stalled request has already used up
    // its queued reply, and a setReply() made during the stall does not affect it.
    if (auto q = queued_.find(req.path); q != queued_.end() && !q->second.empty()) {
      reply = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto d = defaults_.find(req.path); d != defaults_.end()) {
      reply = d->second;
    }
    if (auto h = hooks_.find(req.path); h != hooks_.end()) hook = h->second;
  }
  changed_.notify_all();
  // Runs on copies and without mutex_, since a hook may block and waitUntilReleased() locks that
  // mutex. The record is already stored and announced, so waitForRequests() can see a request that
  // is still stalled.
  if (hook) hook(recorded, reply);

  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (!reply.cutAfter) {
    res.set_content(reply.body, reply.contentType.c_str());
    return;
  }
  // A cut beyond the end is clamped: for a 10-byte body, 4 stays 4 and 25 becomes 10.
  std::size_t cut = std::min(*reply.cutAfter, reply.body.size());
  // httplib leaves the length out of a provider's reply; the client must know
  // it to notice the cut.
  res.set_header("Content-Length", std::to_string(reply.body.size()));
  res.set_content_provider(
      reply.body.size(), reply.contentType.c_str(),
      [body = std::move(reply.body), cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset < cut) sink.write(body.data() + offset, cut - offset);
        return false;
      });
}

}  // namespace support
