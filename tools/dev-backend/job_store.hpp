// The dev backend's state: paired agents, pending pairing codes and print
// jobs, kept in memory behind one lock. Every change of a job or an agent takes
// the next value of a store-wide version counter, so that readers can ask for
// what changed since the version they last saw.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

enum class JobStatus { Queued, Claimed, Done, Failed, Cancelled };

// The status as the JSON API and the CLI name it: a claimed job reads "printing".
std::string_view statusName(JobStatus status);

struct AgentRecord {
  std::string id, name, platform, token;
  std::time_t pairedAt = 0, lastSeen = 0;
  bool revoked = false;
  uint64_t version = 0;  // the store's version at this agent's last change
};

struct JobRecord {
  std::string id, format, rebateRef;
  // The ESC/POS bytes, shared so that a copy of the record is cheap.
  std::shared_ptr<const std::string> bytes = std::make_shared<const std::string>();
  int paperWidth = 576;
  JobStatus status = JobStatus::Queued;
  std::string error, agentId;
  std::time_t createdAt = 0, claimedAt = 0, reportedAt = 0;
  uint64_t version = 0;  // the store's version at this job's last change
};

// A new job as the operator gives it.
struct NewJob {
  std::string format = "escpos", rebateRef;
  std::string bytes;
  int paperWidth = 576;
};

// The store's refusals carry ErrorKind::NotExist for an unknown job, agent or
// code (answered 404); other refusals are conflicts with the job's state (409).
class JobStore {
 public:
  using Clock = std::function<std::time_t()>;
  explicit JobStore(Clock clock);

  // --- pairing and agents ---
  // A fresh eight-character code; the agent paired with it takes `agentName` when not empty.
  std::string issueCode(const std::string& agentName);
  // Spends the code (compared without case, blanks and dashes) on a new agent with a fresh token.
  [[nodiscard]] Result<AgentRecord> pair(std::string_view code, const std::string& name, const std::string& platform);
  // The agent holding `token`, seen now; NotExist when none holds it. A revoked agent is given
  // too (its last sighting updated): the caller refuses it.
  [[nodiscard]] Result<AgentRecord> agentByToken(std::string_view token);
  // Revokes the agent with that id or token.
  [[nodiscard]] Result<AgentRecord> revoke(std::string_view idOrToken);
  std::vector<AgentRecord> agents() const;

  // --- jobs ---
  JobRecord add(NewJob job);
  // Hands the oldest queued job to the agent, if any.
  std::optional<JobRecord> claim(const std::string& agentId);
  // The agent's report on a job it claimed: `done` or failed with `error`.
  [[nodiscard]] Result<JobRecord> report(std::string_view id, const std::string& agentId, JobStatus outcome,
                                         const std::string& error);
  [[nodiscard]] Result<JobRecord> job(std::string_view id) const;
  std::vector<JobRecord> jobs() const;

  // The store's current version: that of its latest change.
  uint64_t version() const;

 private:
  std::string randomText(std::string_view alphabet, size_t n);
  JobRecord* find(std::string_view id);
  const JobRecord* find(std::string_view id) const;
  uint64_t bump() { return ++version_; }

  Clock clock_;
  mutable std::mutex mu_;  // guards everything below
  std::vector<AgentRecord> agents_;
  std::map<std::string, std::string> codes_;  // pending code → agent name chosen by the operator
  std::deque<JobRecord> jobs_;                // job-N at index N-1
  uint64_t version_ = 0;
  std::mt19937_64 rng_{std::random_device{}()};
};
