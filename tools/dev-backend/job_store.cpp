#include "job_store.hpp"

#include <charconv>
#include <utility>

namespace {

// Upper case without blanks and dashes, as codes are compared.
std::string normalizeCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == ' ' || c == '-' || c == '\t' || c == '\r' || c == '\n') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

constexpr std::string_view kJobPrefix = "job-";

}  // namespace

std::string_view statusName(JobStatus status) {
  switch (status) {
    case JobStatus::Queued: return "queued";
    case JobStatus::Claimed: return "printing";
    case JobStatus::Done: return "done";
    case JobStatus::Failed: return "failed";
    case JobStatus::Cancelled: return "cancelled";
  }
  return "unknown";
}

JobStore::JobStore(Clock clock) : clock_(std::move(clock)) {}

std::string JobStore::randomText(std::string_view alphabet, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += alphabet[rng_() % alphabet.size()];
  return out;
}

std::string JobStore::issueCode(const std::string& agentName) {
  std::lock_guard lock(mu_);
  std::string code;
  do {
    // No 0, O, 1 or I, which are easily mistaken for one another.
    code = randomText("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 8);
  } while (codes_.count(code));
  codes_[code] = agentName;
  return code;
}

Result<AgentRecord> JobStore::pair(std::string_view code, const std::string& name, const std::string& platform) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(normalizeCode(code));
  if (it == codes_.end()) return Error("unknown or already used pairing code", ErrorKind::NotExist);
  AgentRecord a;
  a.id = "agent-" + std::to_string(agents_.size() + 1);
  a.name = !it->second.empty() ? it->second : !name.empty() ? name : "Print Agent " + a.id.substr(6);
  a.platform = platform;
  a.token = "twa_" + randomText("0123456789abcdef", 40);
  a.pairedAt = a.lastSeen = clock_();
  a.version = bump();
  codes_.erase(it);
  agents_.push_back(a);
  return a;
}

Result<AgentRecord> JobStore::agentByToken(std::string_view token) {
  std::lock_guard lock(mu_);
  for (AgentRecord& a : agents_) {
    if (a.token != token) continue;
    a.lastSeen = clock_();
    a.version = bump();
    return a;
  }
  return Error("unknown token", ErrorKind::NotExist);
}

Result<AgentRecord> JobStore::revoke(std::string_view idOrToken) {
  std::lock_guard lock(mu_);
  for (AgentRecord& a : agents_) {
    if (a.id != idOrToken && a.token != idOrToken) continue;
    a.revoked = true;
    a.version = bump();
    return a;
  }
  return Error("no agent with the id or token " + std::string(idOrToken), ErrorKind::NotExist);
}

std::vector<AgentRecord> JobStore::agents() const {
  std::lock_guard lock(mu_);
  return agents_;
}

JobRecord JobStore::add(NewJob job) {
  std::lock_guard lock(mu_);
  JobRecord j;
  j.id = std::string(kJobPrefix) + std::to_string(jobs_.size() + 1);
  j.format = std::move(job.format);
  j.rebateRef = std::move(job.rebateRef);
  j.bytes = std::make_shared<const std::string>(std::move(job.bytes));
  j.paperWidth = job.paperWidth;
  j.createdAt = clock_();
  j.version = bump();
  jobs_.push_back(j);
  return j;
}

std::optional<JobRecord> JobStore::claim(const std::string& agentId) {
  std::lock_guard lock(mu_);
  for (JobRecord& j : jobs_) {
    if (j.status != JobStatus::Queued) continue;
    j.status = JobStatus::Claimed;
    j.agentId = agentId;
    j.claimedAt = clock_();
    j.version = bump();
    return j;
  }
  return std::nullopt;
}

Result<JobRecord> JobStore::report(std::string_view id, const std::string& agentId, JobStatus outcome,
                                   const std::string& error) {
  std::lock_guard lock(mu_);
  JobRecord* j = find(id);
  if (!j) return Error("no job " + (id.empty() ? std::string("with an empty id") : std::string(id)), ErrorKind::NotExist);
  if (j->status == JobStatus::Queued) return Error(j->id + " has not been claimed");
  if (j->status != JobStatus::Claimed) return Error(j->id + " is already " + std::string(statusName(j->status)));
  if (j->agentId != agentId) return Error(j->id + " was claimed by " + j->agentId);
  j->status = outcome;
  j->error = outcome == JobStatus::Failed ? error : "";
  j->reportedAt = clock_();
  j->version = bump();
  return *j;
}

Result<JobRecord> JobStore::job(std::string_view id) const {
  std::lock_guard lock(mu_);
  const JobRecord* j = find(id);
  if (!j) return Error("no job " + std::string(id), ErrorKind::NotExist);
  return *j;
}

std::vector<JobRecord> JobStore::jobs() const {
  std::lock_guard lock(mu_);
  return {jobs_.begin(), jobs_.end()};
}

uint64_t JobStore::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

const JobRecord* JobStore::find(std::string_view id) const {
  if (id.substr(0, kJobPrefix.size()) != kJobPrefix) return nullptr;
  std::string_view digits = id.substr(kJobPrefix.size());
  size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits[0] == '0' || n == 0 ||
      n > jobs_.size())
    return nullptr;
  return &jobs_[n - 1];
}

JobRecord* JobStore::find(std::string_view id) {
  return const_cast<JobRecord*>(std::as_const(*this).find(id));
}
