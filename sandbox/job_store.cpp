#include "sandbox/job_store.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <utility>

#include "internal/json/json_writer.h"

namespace sandbox {

std::string JobStore::reserveId() {
  std::lock_guard lock(mutex_);
  return "job-" + std::to_string(++lastNumber_);
}

Job JobStore::add(const std::string& id, const std::string& user, const std::string& externalId,
                  const std::filesystem::path& upload) {
  Job job;
  {
    std::lock_guard lock(mutex_);
    job.id = id;
    job.user = user;
    job.externalId = externalId;
    job.upload = upload;
    jobs_.push_back(job);
  }
  changed_.notify_all();
  return job;
}

std::optional<Job> JobStore::takeNext() {
  std::unique_lock lock(mutex_);
  std::vector<Job>::iterator next;
  changed_.wait(lock, [&] {
    next = std::ranges::find(jobs_, JobStatus::Waiting, &Job::status);
    return stopped_ || next != jobs_.end();
  });
  if (stopped_) return std::nullopt;
  next->status = JobStatus::InProgress;
  return *next;
}

std::optional<Job> JobStore::finish(const std::string& id, const sys::Result<std::string>& outcome) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(jobs_, id, &Job::id);
  if (it == jobs_.end()) return std::nullopt;
  if (outcome) {
    it->status = JobStatus::Done;
    it->text = *outcome;
  } else {
    it->status = JobStatus::Failed;
    it->error = outcome.error().text;
  }
  return *it;
}

std::string JobStore::pollJson(const std::string& user) const {
  std::lock_guard lock(mutex_);
  std::string out = "[";
  for (const Job& job : jobs_) {
    if (job.user != user) continue;
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    json::appendJsonString(out, job.id);
    out += ",\"status\":" + std::to_string(static_cast<int>(job.status)) + ",\"external_id\":";
    json::appendJsonString(out, job.externalId);
    out += ",\"transcription\":";
    if (job.status == JobStatus::Done) {
      out += "{\"text\":";
      json::appendJsonString(out, job.text);
      out += '}';
    } else {
      out += "null";
    }
    if (job.status == JobStatus::Failed) {
      out += ",\"error\":";
      json::appendJsonString(out, job.error);
    }
    out += '}';
  }
  out += ']';
  return out;
}

std::vector<Job> JobStore::remove(const std::string& user, const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  std::vector<Job> removed;
  for (const std::string& id : ids) {
    auto it = std::ranges::find_if(jobs_, [&](const Job& job) { return job.id == id && job.user == user; });
    if (it == jobs_.end()) continue;
    removed.push_back(std::move(*it));
    jobs_.erase(it);
  }
  return removed;
}

std::vector<Job> JobStore::all() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

std::vector<Job> JobStore::forgetAll() {
  std::lock_guard lock(mutex_);
  return std::exchange(jobs_, {});
}

void JobStore::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

sys::Result<std::vector<std::string>> parseRemoveRequest(const std::string& body) {
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  if (doc.HasParseError()) {
    return sys::fail(std::string("not JSON: ") + rapidjson::GetParseError_En(doc.GetParseError()));
  }
  if (!doc.IsObject()) return sys::fail("not a JSON object");
  auto ids = doc.FindMember("ids");
  if (ids == doc.MemberEnd() || !ids->value.IsArray()) return sys::fail("no \"ids\" array");
  std::vector<std::string> result;
  for (const auto& id : ids->value.GetArray()) {
    if (!id.IsString()) return sys::fail("an id that is not a text");
    result.emplace_back(id.GetString(), id.GetStringLength());
  }
  return result;
}

sys::Result<Job> fileUpload(JobStore& store, const std::filesystem::path& dir, std::string_view extension,
                            const std::string& user, const std::string& externalId, const std::string& body,
                            const std::function<void(const Job&)>& announce) {
  const std::string id = store.reserveId();
  const std::filesystem::path upload = dir / (id + std::string(extension));
  std::ofstream out(upload, std::ios::binary);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  out.close();
  if (!out) {
    removeQuietly(upload);
    return sys::fail("cannot save " + upload.string());
  }
  announce(Job{.id = id, .user = user, .externalId = externalId, .upload = upload});
  return store.add(id, user, externalId, upload);
}

sys::Result<std::vector<Job>> removeJobs(JobStore& store, const std::string& user, const std::string& body) {
  auto ids = parseRemoveRequest(body);
  if (!ids) return std::unexpected(ids.error());
  std::vector<Job> removed = store.remove(user, *ids);
  for (const Job& job : removed) removeQuietly(job.upload);
  return removed;
}

Event jobEvent(const Job& job) {
  Event event("job");
  event.text("job", job.id).number("status", static_cast<int>(job.status)).text("recording", job.externalId);
  if (job.status == JobStatus::Done) event.text("text", job.text);
  if (job.status == JobStatus::Failed) event.text("error", job.error);
  return event;
}

void removeQuietly(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

}  // namespace sandbox
