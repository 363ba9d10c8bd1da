#include "job_store.hpp"

#include <algorithm>
#include <charconv>

#include "secure_random.hpp"
#include "text.hpp"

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

// No agent holds the id or token. A token is never echoed: the answer's error text goes
// into the request log.
Error noAgent(std::string_view idOrToken) {
  if (idOrToken.substr(0, 6) == "agent-")
    return Error("no agent with the id " + clip(idOrToken, 100), ErrorKind::NotExist);
  return Error("no agent with that id or token", ErrorKind::NotExist);
}

constexpr JobStatus kStatuses[kJobStatuses] = {JobStatus::Queued, JobStatus::Claimed, JobStatus::Done,
                                               JobStatus::Failed, JobStatus::Cancelled};

// True when each word is in the job's id, agent, rebate reference or text.
bool holdsWords(const JobRecord& j, const std::vector<std::string>& words) {
  if (words.empty()) return true;
  std::string agent = toLower(j.agentName);
  for (const std::string& w : words) {
    if (j.id.find(w) == std::string::npos && j.agentId.find(w) == std::string::npos &&
        agent.find(w) == std::string::npos && j.searchText->find(w) == std::string::npos)
      return false;
  }
  return true;
}

bool passes(const JobRecord& j, const JobFilter& f) {
  return (!f.status || j.status == *f.status) && holdsWords(j, f.words);
}

}  // namespace

JobFilter jobFilter(std::optional<JobStatus> status, std::string_view query) {
  JobFilter f;
  f.status = status;
  std::string folded = toLower(query);
  for (std::string_view w : fields(folded)) f.words.emplace_back(w);
  return f;
}

std::optional<JobStatus> statusNamed(std::string_view name) {
  for (JobStatus s : kStatuses)
    if (statusName(s) == name) return s;
  return std::nullopt;
}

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

JobStore::JobStore(Clock clock, JobStoreLimits limits, Log log)
    : clock_(std::move(clock)), limits_(limits), log_(std::move(log)) {}

void JobStore::expireCodes() {
  std::time_t now = clock_();
  std::erase_if(codes_, [&](const auto& entry) { return entry.second.expiresAt <= now; });
}

Result<IssuedCode> JobStore::issueCode(const std::string& agentName) {
  std::lock_guard lock(mu_);
  expireCodes();
  IssuedCode issued;
  do {
    // No 0, O, 1 or I, which are easily mistaken for one another: 32 letters, 40 bits.
    Result<std::string> code = secureRandomText("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 8);
    if (!code) return code.error();
    issued.code = std::move(*code);
  } while (codes_.count(issued.code));
  if (codes_.size() >= kMaxPendingCodes) {
    auto oldest = std::min_element(codes_.begin(), codes_.end(), [](const auto& a, const auto& b) {
      return a.second.expiresAt < b.second.expiresAt;
    });
    codes_.erase(oldest);
  }
  issued.expiresAt = clock_() + limits_.codeTtl;
  codes_[issued.code] = {agentName, issued.expiresAt};
  return issued;
}

Result<AgentRecord> JobStore::pair(std::string_view code, const std::string& name, const std::string& platform) {
  std::lock_guard lock(mu_);
  expireCodes();
  auto it = codes_.find(normalizeCode(code));
  if (it == codes_.end()) return Error("unknown, expired or already used pairing code", ErrorKind::NotExist);
  if (agents_.size() >= kMaxAgents)
    return Error("the backend holds " + std::to_string(kMaxAgents) + " agents, as many as it keeps");
  // 160 bits.
  Result<std::string> token = secureRandomText("0123456789abcdef", 40);
  if (!token) return token.error();
  AgentRecord a;
  a.id = "agent-" + std::to_string(agents_.size() + 1);
  const std::string& chosen = it->second.agentName;
  a.name = !chosen.empty() ? chosen : !name.empty() ? name : "Print Agent " + a.id.substr(6);
  a.platform = platform;
  a.token = "twa_" + *token;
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

Result<AgentRecord> JobStore::changeAgent(std::string_view idOrToken, const std::function<void(AgentRecord&)>& change) {
  std::lock_guard lock(mu_);
  for (AgentRecord& a : agents_) {
    if (a.id != idOrToken && a.token != idOrToken) continue;
    change(a);
    a.version = bump();
    return a;
  }
  return noAgent(idOrToken);
}

Result<AgentRecord> JobStore::revoke(std::string_view idOrToken) {
  return changeAgent(idOrToken, [](AgentRecord& a) { a.revoked = true; });
}

std::vector<AgentRecord> JobStore::agents() const {
  std::lock_guard lock(mu_);
  return agents_;
}

Result<AgentRecord> JobStore::setAgentModel(std::string_view idOrToken, const std::string& model) {
  return changeAgent(idOrToken, [&](AgentRecord& a) { a.model = model; });
}

std::string JobStore::modelOf(const JobRecord& j) const {
  if (!j.model.empty()) return j.model;
  std::lock_guard lock(mu_);
  for (const AgentRecord& a : agents_)
    if (a.id == j.agentId) return a.model;
  return "";
}

namespace {

bool finished(JobStatus s) { return s == JobStatus::Done || s == JobStatus::Failed || s == JobStatus::Cancelled; }

std::string mib(size_t bytes) {
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

// The record's texts, as the byte bound counts them.
size_t textBytes(const JobRecord& j) { return j.rebateRef.size() + j.searchText->size() + j.error->size(); }

// What a job holds, as the byte bound counts it.
size_t held(const JobRecord& j) { return (j.bytesDropped ? 0 : j.bytes->size()) + textBytes(j); }

// A failure text as the store keeps it: whole up to kKeptError, else its start and "…".
std::string keptError(const std::string& error) {
  if (error.size() <= kKeptError) return error;
  return std::string(headOf(error, kKeptError)) + "…";
}

// Jobs forgotten remembered for the readers of changes: more than one answer of changes holds.
constexpr size_t kRememberedForgotten = 1000;

}  // namespace

void JobStore::touch(JobRecord& j) {
  j.version = ++version_;
  j.updatedAt = clock_();
}

void JobStore::expireLeases() const {
  if (claimed_ == 0) return;
  std::time_t now = clock_();
  for (auto& [number, j] : jobs_) {
    if (j.status != JobStatus::Claimed || j.leaseEnd > now) continue;
    j.status = JobStatus::Queued;
    j.leaseEnd = 0;
    ++j.leaseExpiries;
    j.version = ++version_;
    j.updatedAt = now;
    --claimed_;
  }
}

Status JobStore::roomFor(const JobRecord& j) const {
  if (unfinished_ >= limits_.jobs)
    return Error("the store holds " + std::to_string(unfinished_) +
                 " unprinted jobs, as many jobs as it keeps; wait for jobs to print or cancel some");
  if (unfinishedBytes_ + held(j) > limits_.storedBytes)
    return Error("the unprinted jobs and this one would hold more than the store's bound of " +
                 mib(limits_.storedBytes) + "; wait for jobs to print or cancel some");
  return okStatus();
}

JobRecord JobStore::push(JobRecord j) {
  j.number = ++lastNumber_;
  j.id = std::string(kJobPrefix) + std::to_string(j.number);
  j.createdAt = clock_();
  j.size = j.bytes->size();
  touch(j);
  storedBytes_ += held(j);
  unfinishedBytes_ += held(j);
  ++unfinished_;
  JobRecord& kept = jobs_.emplace(j.number, std::move(j)).first->second;
  keepWithinBounds();
  return kept;
}

void JobStore::finish(JobRecord& j, JobStatus outcome) {
  if (j.status == JobStatus::Claimed) --claimed_;
  unfinishedBytes_ -= held(j);
  --unfinished_;
  j.status = outcome;
  j.leaseEnd = 0;
  touch(j);
}

// Over the byte bound, the oldest finished jobs give up their bytes; over it still, or
// over the bound of jobs, the oldest finished jobs are forgotten whole. Unfinished jobs
// stay: roomFor keeps them within both bounds.
void JobStore::keepWithinBounds() {
  for (auto it = jobs_.begin(); storedBytes_ > limits_.storedBytes && it != jobs_.end(); ++it) {
    JobRecord& old = it->second;
    if (!finished(old.status) || old.bytesDropped) continue;
    storedBytes_ -= old.bytes->size();
    old.bytes = std::make_shared<const std::string>();
    old.bytesDropped = true;
    old.version = bump();
  }
  size_t forgot = 0, first = 0, last = 0;
  bool tooMany = jobs_.size() > limits_.jobs;
  for (auto it = jobs_.begin(); it != jobs_.end() && (storedBytes_ > limits_.storedBytes || jobs_.size() > limits_.jobs);) {
    if (!finished(it->second.status)) {
      ++it;
      continue;
    }
    storedBytes_ -= held(it->second);
    forgotten_.push_back({bump(), it->first});
    if (forgotten_.size() > kRememberedForgotten) {
      forgottenBefore_ = forgotten_.front().version;
      forgotten_.pop_front();
    }
    first = first ? first : it->first;
    last = it->first;
    ++forgot;
    it = jobs_.erase(it);
  }
  if (forgot == 0 || !log_) return;
  std::string which = forgot == 1 ? std::string(kJobPrefix) + std::to_string(first) + ", the oldest finished job,"
                                  : std::to_string(forgot) + " of the oldest finished jobs (job-" + std::to_string(first) +
                                        " to job-" + std::to_string(last) + ")";
  log_("forgot " + which + " to keep the store within " +
       (tooMany ? std::to_string(limits_.jobs) + " jobs" : "its bound of " + mib(limits_.storedBytes)));
}

Result<JobRecord> JobStore::add(NewJob job) {
  std::lock_guard lock(mu_);
  JobRecord j;
  j.format = std::move(job.format);
  j.rebateRef = std::move(job.rebateRef);
  j.bytes = std::make_shared<const std::string>(std::move(job.bytes));
  j.paperWidth = job.paperWidth;
  j.searchText = std::make_shared<const std::string>(toLower(j.rebateRef) + "\n" +
                                                     toLower(headOf(job.text, kSearchedText)));
  j.model = std::move(job.model);
  TRY(roomFor(j));
  return push(std::move(j));
}

std::optional<JobRecord> JobStore::claim(const std::string& agentId) {
  std::lock_guard lock(mu_);
  expireLeases();
  for (auto& [number, j] : jobs_) {
    if (j.status != JobStatus::Queued) continue;
    j.status = JobStatus::Claimed;
    j.agentId = agentId;
    for (const AgentRecord& a : agents_)
      if (a.id == agentId) j.agentName = a.name;
    if (std::find(j.claimedBy.begin(), j.claimedBy.end(), agentId) == j.claimedBy.end()) j.claimedBy.push_back(agentId);
    j.claimedAt = clock_();
    j.leaseEnd = j.claimedAt + limits_.lease;
    ++claimed_;
    touch(j);
    return j;
  }
  return std::nullopt;
}

Result<JobRecord> JobStore::report(std::string_view id, const std::string& agentId, JobStatus outcome,
                                   const std::string& error) {
  std::lock_guard lock(mu_);
  expireLeases();
  JobRecord* j = find(id);
  if (!j) return Error("no job " + (id.empty() ? std::string("with an empty id") : std::string(id)), ErrorKind::NotExist);
  if (finished(j->status)) return Error(j->id + " is already " + std::string(statusName(j->status)));
  bool claimedByThem = std::find(j->claimedBy.begin(), j->claimedBy.end(), agentId) != j->claimedBy.end();
  if (!claimedByThem) {
    if (j->status == JobStatus::Queued) return Error(j->id + " has not been claimed");
    return Error(j->id + " was claimed by " + j->agentId);
  }
  // A late report from an earlier claimant still counts: the job did print (or fail).
  finish(*j, outcome);
  j->agentId = agentId;
  for (const AgentRecord& a : agents_)
    if (a.id == agentId) j->agentName = a.name;
  if (outcome == JobStatus::Failed) {
    j->error = std::make_shared<const std::string>(keptError(error));
    j->errorSize = error.size();
    storedBytes_ += j->error->size();
  }
  j->reportedAt = clock_();
  JobRecord reported = *j;
  keepWithinBounds();
  return reported;
}

Result<JobRecord> JobStore::reprint(std::string_view id) {
  std::lock_guard lock(mu_);
  expireLeases();
  JobRecord* old = find(id);
  if (!old) return Error("no job " + std::string(id), ErrorKind::NotExist);
  if (!finished(old->status))
    return Error(old->id + " is " + std::string(statusName(old->status)) + ": only a finished job is printed again");
  // A cancelled job never reached a printer: there is nothing to print again.
  if (old->status == JobStatus::Cancelled)
    return Error(old->id + " was cancelled before it printed: only a printed or failed job is printed again");
  if (old->bytesDropped) return Error(old->id + "'s bytes were dropped to keep the store within its bound");
  JobRecord j;
  j.format = old->format;
  j.rebateRef = old->rebateRef;
  j.bytes = old->bytes;
  j.paperWidth = old->paperWidth;
  j.model = old->model;
  j.reprintOf = old->id;
  j.searchText = old->searchText;
  TRY(roomFor(j));
  return push(std::move(j));
}

Result<JobRecord> JobStore::cancel(std::string_view id) {
  std::lock_guard lock(mu_);
  expireLeases();
  JobRecord* j = find(id);
  if (!j) return Error("no job " + std::string(id), ErrorKind::NotExist);
  if (j->status != JobStatus::Queued)
    return Error(j->id + " is " + std::string(statusName(j->status)) + ": only a queued job can be cancelled");
  finish(*j, JobStatus::Cancelled);
  JobRecord cancelled = *j;
  keepWithinBounds();
  return cancelled;
}

Result<JobRecord> JobStore::job(std::string_view id) const {
  std::lock_guard lock(mu_);
  expireLeases();
  const JobRecord* j = find(id);
  if (!j) return Error("no job " + std::string(id), ErrorKind::NotExist);
  return *j;
}

std::optional<JobRecord> JobStore::jobAfter(size_t number, size_t last) const {
  std::lock_guard lock(mu_);
  expireLeases();
  auto it = jobs_.upper_bound(number);
  if (it == jobs_.end() || it->first > last) return std::nullopt;
  return it->second;
}

size_t JobStore::lastNumber() const {
  std::lock_guard lock(mu_);
  return lastNumber_;
}

uint64_t JobStore::version() const {
  std::lock_guard lock(mu_);
  expireLeases();
  return version_;
}

JobCounts JobStore::count(const JobFilter& filter) const {
  JobCounts counts{};
  for (const auto& [number, j] : jobs_)
    if (holdsWords(j, filter.words)) ++counts[static_cast<size_t>(j.status)];
  return counts;
}

JobStore::JobPage JobStore::page(size_t limit, size_t before, const JobFilter& filter) const {
  std::lock_guard lock(mu_);
  expireLeases();
  JobPage page;
  page.version = version_;
  page.total = jobs_.size();
  page.counts = count(filter);
  // The page is taken from just below job number `before`, downwards. The next page
  // starts below the oldest job of this one, when another job passes there.
  size_t oldest = 0;  // the number of the oldest job taken
  for (auto it = before == 0 ? jobs_.end() : jobs_.lower_bound(before); it != jobs_.begin();) {
    --it;
    if (!passes(it->second, filter)) continue;
    if (page.jobs.size() == limit) {
      page.next = oldest;
      break;
    }
    page.jobs.push_back(it->second);
    oldest = it->first;
  }
  return page;
}

JobStore::JobChanges JobStore::changedSince(uint64_t since, size_t limit, const JobFilter& filter) const {
  std::lock_guard lock(mu_);
  expireLeases();
  JobChanges changes;
  changes.version = version_;
  changes.total = jobs_.size();
  changes.counts = count(filter);
  // A version of another run of the backend, or one from before jobs were forgotten that
  // are no longer remembered: the reader had better load afresh.
  if (since > version_ || since < forgottenBefore_) {
    changes.reset = true;
    return changes;
  }
  if (since == version_) return changes;
  auto full = [&] {
    if (changes.jobs.size() + changes.gone.size() < limit) return false;
    changes.jobs.clear();
    changes.gone.clear();
    changes.reset = true;
    return true;
  };
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    const JobRecord& j = it->second;
    if (j.version <= since) continue;
    if (full()) return changes;
    if (passes(j, filter)) changes.jobs.push_back(j);
    else changes.gone.push_back(j.id);
  }
  for (auto it = forgotten_.rbegin(); it != forgotten_.rend() && it->version > since; ++it) {
    if (full()) return changes;
    changes.gone.push_back(std::string(kJobPrefix) + std::to_string(it->number));
  }
  return changes;
}

size_t JobStore::storedBytes() const {
  std::lock_guard lock(mu_);
  return storedBytes_;
}

JobRecord* JobStore::find(std::string_view id) const {
  if (id.substr(0, kJobPrefix.size()) != kJobPrefix) return nullptr;
  std::string_view digits = id.substr(kJobPrefix.size());
  size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits[0] == '0') return nullptr;
  auto it = jobs_.find(n);
  return it == jobs_.end() ? nullptr : &it->second;
}
