#include "tests/support/stt_jobs.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <utility>

namespace support {
namespace {

const std::vector<std::string> kPaths = {"/poll_all", "/transcribe", "/remove"};

std::string jsonString(const std::string& text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return buffer.GetString();
}

}  // namespace

std::string handOverPayload(const SttJob& job) {
  return fmt::format("[[{},{}],{{}}]", jsonString(job.externalId), job.transcription);
}

SttJobs::SttJobs(FakeStt& stt) : stt_(stt) {
  for (const auto& path : kPaths) {
    stt_.setHook(path, [this](const RecordedRequest& request, SttReply& reply) { onRequest(request, reply); });
  }
}

SttJobs::~SttJobs() {
  for (const auto& path : kPaths) stt_.setHook(path, {});
}

void SttJobs::add(SttJob job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
}

void SttJobs::setUploadStatus(int status) {
  std::lock_guard lock(mutex_);
  uploadStatus_ = status;
}

void SttJobs::finishAll() {
  std::lock_guard lock(mutex_);
  for (auto& job : jobs_) {
    if (job.status == 1 || job.status == 2) {
      job.status = 3;
      job.transcription = fmt::format(R"({{"text":"words of {}"}})", job.externalId);
    }
  }
}

void SttJobs::finish(const std::string& externalId) {
  std::lock_guard lock(mutex_);
  for (auto& job : jobs_) {
    if (job.externalId == externalId && (job.status == 1 || job.status == 2)) {
      job.status = 3;
      job.transcription = fmt::format(R"({{"text":"words of {}"}})", job.externalId);
    }
  }
}

void SttJobs::fail(const std::string& externalId) {
  std::lock_guard lock(mutex_);
  for (auto& job : jobs_) {
    if (job.externalId == externalId && (job.status == 1 || job.status == 2)) {
      job.status = 4;
      job.transcription = "null";
    }
  }
}

void SttJobs::forget(const std::string& externalId) {
  std::lock_guard lock(mutex_);
  std::erase_if(jobs_, [&externalId](const SttJob& job) { return job.externalId == externalId; });
}

void SttJobs::forgetAll() {
  std::lock_guard lock(mutex_);
  jobs_.clear();
}

void SttJobs::queueFault(const std::string& path, SttReply reply) {
  std::lock_guard lock(mutex_);
  faults_[path].push_back(std::move(reply));
}

void SttJobs::breakNextUploadReply(std::size_t after) {
  std::lock_guard lock(mutex_);
  uploadBreaks_.push_back(after);
}

void SttJobs::setRemovalCheck(RemovalCheck check) {
  std::lock_guard lock(mutex_);
  removalCheck_ = std::move(check);
}

void SttJobs::setObserver(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<SttJob> SttJobs::jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

bool SttJobs::waitForUploads(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return booked_.wait_for(lock, timeout, [&] { return uploadCount_ >= count; });
}

std::map<std::string, int> SttJobs::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::vector<std::string> SttJobs::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

std::vector<std::string> SttJobs::removedEarly() const {
  std::lock_guard lock(mutex_);
  return removedEarly_;
}

void SttJobs::onRequest(const RecordedRequest& request, SttReply& reply) {
  Observer observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  if (observer) observer(request);

  std::lock_guard lock(mutex_);
  if (auto fault = faults_.find(request.path); fault != faults_.end() && !fault->second.empty()) {
    reply = std::move(fault->second.front());
    fault->second.pop_front();
    return;
  }
  reply = SttReply{.status = 200, .body = "", .contentType = "application/json", .cutAfter = std::nullopt};
  if (request.path == "/poll_all") {
    reply.body = listing();
  } else if (request.path == "/transcribe") {
    const std::string externalId = request.header("X-Id").value_or("");
    const int nth = ++uploads_[externalId];
    std::string id = "job-" + externalId;
    if (nth > 1) id += "-" + std::to_string(nth);
    jobs_.push_back(SttJob{.id = id, .externalId = externalId, .status = uploadStatus_});
    reply.body = id;
    reply.contentType = "text/plain";
    if (!uploadBreaks_.empty()) {
      reply.cutAfter = uploadBreaks_.front();
      uploadBreaks_.pop_front();
    }
    ++uploadCount_;
    booked_.notify_all();
  } else if (request.path == "/remove") {
    rapidjson::Document body;
    body.Parse(request.body.c_str(), request.body.size());
    if (body.HasParseError() || !body.IsObject() || !body.HasMember("ids") || !body["ids"].IsArray()) {
      reply.status = 400;
      return;
    }
    for (const auto& id : body["ids"].GetArray()) {
      if (!id.IsString()) continue;
      auto job = std::find_if(jobs_.begin(), jobs_.end(), [&](const SttJob& j) { return j.id == id.GetString(); });
      if (job == jobs_.end()) continue;
      if (removalCheck_ && !removalCheck_(*job)) removedEarly_.push_back(job->id);
      removed_.push_back(job->id);
      jobs_.erase(job);
    }
  }
}

std::string SttJobs::listing() const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartArray();
  for (const auto& job : jobs_) {
    writer.StartObject();
    writer.Key("id");
    writer.String(job.id.c_str());
    writer.Key("status");
    writer.Int(job.status);
    writer.Key("external_id");
    writer.String(job.externalId.c_str());
    writer.Key("transcription");
    writer.RawValue(job.transcription.data(), job.transcription.size(), rapidjson::kObjectType);
    writer.EndObject();
  }
  writer.EndArray();
  return buffer.GetString();
}

SttJobs::RemovalCheck heldByCore(std::function<std::vector<std::string>()> handOvers) {
  return [handOvers = std::move(handOvers)](const SttJob& job) {
    const auto received = handOvers();
    return std::find(received.begin(), received.end(), handOverPayload(job)) != received.end();
  };
}

}  // namespace support
