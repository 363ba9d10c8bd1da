// The dev backend's state: paired agents, pending pairing codes and print
// jobs, kept in memory behind one lock. Every change of a job or an agent takes
// the next value of a store-wide version counter, so that readers can ask for
// what changed since the version they last saw.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

enum class JobStatus { Queued, Claimed, Done, Failed, Cancelled };
constexpr size_t kJobStatuses = 5;

// The status as the JSON API and the CLI name it: a claimed job reads "printing".
std::string_view statusName(JobStatus status);
// The status of that name; nullopt for any other text.
std::optional<JobStatus> statusNamed(std::string_view name);

// A paired agent. Its JSON carries: id, name, platform, pairedAt, lastSeenAt
// (its last request), online (seen within two poll periods, 10 s), token
// (masked unless asked for), revoked and version.
struct AgentRecord {
  std::string id, name, platform, token;
  std::time_t pairedAt = 0, lastSeen = 0;
  bool revoked = false;
  std::string model;     // the printer model its jobs are drawn for (receipt::modelName), "" for none
  uint64_t version = 0;  // the store's version at this agent's last change
};

// The bounds and times of a store.
struct JobStoreLimits {
  // How long a claim holds a job before it goes back to the queue: far longer than a
  // slow print, as printing a receipt twice is worse than printing it late.
  std::time_t lease = 10 * 60;
  // The most bytes kept: the jobs' own and the texts their records keep (failure text,
  // rebate reference, the text a search reads). Past it the oldest finished jobs' bytes
  // are dropped first, then, while that is not enough, those jobs are forgotten whole.
  size_t storedBytes = size_t{256} << 20;
  // How long a pairing code stays valid once issued.
  std::time_t codeTtl = 10 * 60;
  // The most jobs kept: past it the oldest finished jobs are forgotten whole.
  size_t jobs = 100000;
};

// The most of a failure text kept: its first 64 KiB, then "…". The agent's own are a
// few KiB; the size of the whole text is kept beside it.
constexpr size_t kKeptError = 64 << 10;

// A pairing code just issued, and when it expires.
struct IssuedCode {
  std::string code;
  std::time_t expiresAt = 0;
};

// A print job. Its JSON for the page and the CLI (routes.cpp) carries: id,
// status, format, rebateRef, paperWidth, size (bytes as queued), agentId and
// agentName (the last agent that claimed it), createdAt, updatedAt (its last
// change), claimedAt, reportedAt (ISO 8601 with the zone offset, or "" for
// never), error, bytesDropped, leaseExpiries, reprintOf and version.
struct JobRecord {
  size_t number = 0;  // N of its id, job-N
  std::string id, format, rebateRef;
  // The ESC/POS bytes, shared so that a copy of the record is cheap; empty once dropped.
  std::shared_ptr<const std::string> bytes = std::make_shared<const std::string>();
  size_t size = 0;            // bytes as queued, kept after they are dropped
  bool bytesDropped = false;  // dropped to keep the store within its bound
  int paperWidth = 576;
  std::string model;  // the printer model to draw it for (receipt::modelName); "": its agent's
  JobStatus status = JobStatus::Queued;
  // The failure text as kept (see kKeptError), shared so that a copy of the record is cheap.
  std::shared_ptr<const std::string> error = std::make_shared<const std::string>();
  size_t errorSize = 0;  // the whole failure text's, as reported
  std::string agentId, agentName;
  std::vector<std::string> claimedBy;  // every agent that claimed it, first first
  std::time_t createdAt = 0, updatedAt = 0, claimedAt = 0, reportedAt = 0;
  std::time_t leaseEnd = 0;  // while claimed: when the job goes back to the queue
  int leaseExpiries = 0;     // how often a claim ran out unreported
  std::string reprintOf;     // the job this one prints again
  uint64_t version = 0;      // the store's version at this job's last change
  // What a search reads besides the id and agent: the rebate reference and the start of
  // the job's text, in lower case.
  std::shared_ptr<const std::string> searchText = std::make_shared<const std::string>();
};

// A new job as the operator gives it.
struct NewJob {
  std::string format = "escpos", rebateRef;
  std::string bytes;
  int paperWidth = 576;
  std::string text;  // what it prints, as text, for searches (the store keeps its first kSearchedText bytes)
  std::string model = "";  // a receipt::modelName, or "" for its agent's
};

// The bytes of a job's text that a search reads.
constexpr size_t kSearchedText = 8 << 10;

// The jobs a reader asks for: those in one state (any when empty) whose id, rebate
// reference, agent or text holds each of the words, without regard to case.
struct JobFilter {
  std::optional<JobStatus> status;
  std::vector<std::string> words;  // in lower case
};
// The filter for a state and a query of words apart.
JobFilter jobFilter(std::optional<JobStatus> status, std::string_view query);

// How many jobs are in each state, indexed by JobStatus.
using JobCounts = std::array<size_t, kJobStatuses>;

// The store's refusals carry ErrorKind::NotExist for an unknown job, agent or
// code (answered 404); other refusals conflict with the store's state (409).
// Reads and claims first put the jobs whose lease ran out back in the queue.
class JobStore {
 public:
  using Clock = std::function<std::time_t()>;
  using Log = std::function<void(std::string_view)>;
  // `log` takes a line for each time jobs are forgotten to keep within the bounds.
  JobStore(Clock clock, JobStoreLimits limits = {}, Log log = {});

  // --- pairing and agents ---
  // The most codes pending at once and agents kept: past them the oldest code is
  // dropped, and pairing is refused.
  static constexpr size_t kMaxPendingCodes = 100, kMaxAgents = 1000;
  // A fresh eight-character code, valid for the limits' codeTtl; the agent paired
  // with it takes `agentName` when not empty. Fails only when the random source does.
  [[nodiscard]] Result<IssuedCode> issueCode(const std::string& agentName);
  // Spends the code (compared without case, blanks and dashes) on a new agent with a
  // fresh token; NotExist for a code unknown, expired or already used.
  [[nodiscard]] Result<AgentRecord> pair(std::string_view code, const std::string& name, const std::string& platform);
  // The agent holding `token`, seen now; NotExist when none holds it. A revoked agent is given
  // too (its last sighting updated): the caller refuses it.
  [[nodiscard]] Result<AgentRecord> agentByToken(std::string_view token);
  // Revokes the agent with that id or token.
  [[nodiscard]] Result<AgentRecord> revoke(std::string_view idOrToken);
  std::vector<AgentRecord> agents() const;
  // Sets the printer model the agent's jobs are drawn for ("" for none).
  [[nodiscard]] Result<AgentRecord> setAgentModel(std::string_view idOrToken, const std::string& model);
  // The printer model a job is drawn for: its own, else its agent's; "" when neither has one.
  std::string modelOf(const JobRecord& j) const;

  // --- jobs ---
  // Queues a job; refused when the unfinished jobs alone would pass a bound, of bytes or
  // of jobs: those are never dropped.
  [[nodiscard]] Result<JobRecord> add(NewJob job);
  // Hands the oldest queued job to the agent under a lease, if any.
  std::optional<JobRecord> claim(const std::string& agentId);
  // An agent's report on a job it claimed: `done` or failed with `error`. A report
  // that comes after the lease ran out is taken while the job is not finished.
  [[nodiscard]] Result<JobRecord> report(std::string_view id, const std::string& agentId, JobStatus outcome,
                                         const std::string& error);
  // A new queued job with the bytes of a finished one.
  [[nodiscard]] Result<JobRecord> reprint(std::string_view id);
  // Takes a queued job out of the queue.
  [[nodiscard]] Result<JobRecord> cancel(std::string_view id);
  [[nodiscard]] Result<JobRecord> job(std::string_view id) const;
  // The oldest job numbered above `number` and at most `last`, if any.
  std::optional<JobRecord> jobAfter(size_t number, size_t last) const;
  // The number of the newest job queued so far (0 before the first).
  size_t lastNumber() const;

  // The store's current version: that of its latest change.
  uint64_t version() const;
  // The bytes the jobs kept hold, as the bound counts them.
  size_t storedBytes() const;
  std::time_t now() const { return clock_(); }
  const JobStoreLimits& limits() const { return limits_; }

  // --- what the page reads: pages of jobs and what changed ---
  struct JobPage {
    uint64_t version = 0;         // the store's version when the page was taken
    size_t total = 0;             // jobs in the store
    std::vector<JobRecord> jobs;  // newest first
    size_t next = 0;              // the `before` of the next older page; 0 when there is none
    JobCounts counts{};           // of the jobs that the filter's words let through, by state
  };
  // Up to `limit` jobs that pass the filter, newest first, among those numbered below
  // `before` (all jobs when 0), and the counts of the jobs that its words let through.
  JobPage page(size_t limit, size_t before, const JobFilter& filter = {}) const;
  struct JobChanges {
    uint64_t version = 0;
    size_t total = 0;
    std::vector<JobRecord> jobs;    // changed after the version asked about and passing the filter, newest first
    std::vector<std::string> gone;  // the ids of those changed that do not pass it, or were forgotten
    bool reset = false;             // more than the limit changed, or that version is not this store's
    JobCounts counts{};             // of the jobs that the filter's words let through, by state
  };
  // The jobs changed after version `since`, at most `limit` of them.
  JobChanges changedSince(uint64_t since, size_t limit, const JobFilter& filter = {}) const;

 private:
  void expireCodes();                          // under mu_
  JobRecord* find(std::string_view id) const;  // under mu_
  void touch(JobRecord& j);                    // a change of j: new version and time
  void expireLeases() const;                   // under mu_
  JobCounts count(const JobFilter& filter) const;  // under mu_
  Status roomFor(const JobRecord& j) const;     // under mu_: whether a new unfinished job fits
  JobRecord push(JobRecord j);                  // under mu_: a new job, keeping the bounds
  void finish(JobRecord& j, JobStatus outcome);  // under mu_: a job done, failed or cancelled
  void keepWithinBounds();                      // under mu_
  uint64_t bump() { return ++version_; }        // under mu_
  // The agent with the id or token, changed by `change` with a new version.
  Result<AgentRecord> changeAgent(std::string_view idOrToken, const std::function<void(AgentRecord&)>& change);

  Clock clock_;
  JobStoreLimits limits_;
  mutable std::mutex mu_;  // guards everything below
  std::vector<AgentRecord> agents_;
  struct PendingCode {
    std::string agentName;  // chosen by the operator, or ""
    std::time_t expiresAt = 0;
  };
  std::map<std::string, PendingCode> codes_;
  Log log_;
  // The jobs kept, by number. Mutable: reads put jobs whose lease ran out back in the queue.
  mutable std::map<size_t, JobRecord> jobs_;
  size_t lastNumber_ = 0;
  mutable uint64_t version_ = 0;
  mutable size_t claimed_ = 0;  // jobs now claimed, so that most reads skip the lease scan
  size_t storedBytes_ = 0;      // what the jobs kept hold, as the byte bound counts it
  size_t unfinishedBytes_ = 0;  // of that, the queued and claimed jobs'
  size_t unfinished_ = 0;       // the queued and claimed jobs
  // The jobs forgotten lately, oldest first, with the version their going took, so that a
  // reader of changes learns they are gone; one that asks from before the oldest remembered
  // is told to load afresh.
  struct Forgotten {
    uint64_t version = 0;
    size_t number = 0;
  };
  std::deque<Forgotten> forgotten_;
  uint64_t forgottenBefore_ = 0;  // the version of the newest forgotten job no longer remembered
};
