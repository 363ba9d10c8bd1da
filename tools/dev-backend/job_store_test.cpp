#include "job_store.hpp"

#include <gtest/gtest.h>

namespace {

// A store on a clock that the test moves.
struct StoreTest : testing::Test {
  std::time_t now = 1776662334;
  JobStore store{[this] { return now; }, JobStoreLimits{60, 1000}};

  std::string add(size_t size) {
    Result<JobRecord> j = store.add(NewJob{"escpos", "", std::string(size, 'x'), 576, ""});
    EXPECT_TRUE(j.ok()) << j.error().text();
    return j ? j->id : "";
  }
  std::string agent(const std::string& name) {
    Result<AgentRecord> a = store.pair(store.issueCode(name)->code, "", "");
    return a->id;
  }
};

}  // namespace

TEST_F(StoreTest, ALeaseRunsOutOnTheClockAndALateReportStillCounts) {
  std::string first = agent("first"), second = agent("second");
  std::string id = add(10);
  ASSERT_EQ(store.claim(first)->id, id);
  now += 59;
  EXPECT_EQ(store.job(id)->status, JobStatus::Claimed);
  EXPECT_FALSE(store.claim(second));
  now += 1;
  uint64_t version = store.version();  // reads put the job back first
  JobRecord requeued = *store.job(id);
  EXPECT_EQ(requeued.status, JobStatus::Queued);
  EXPECT_EQ(requeued.leaseExpiries, 1);
  EXPECT_EQ(requeued.version, version);
  EXPECT_EQ(requeued.updatedAt, now);
  ASSERT_EQ(store.claim(second)->agentName, "second");
  Result<JobRecord> late = store.report(id, first, JobStatus::Done, "");
  ASSERT_TRUE(late.ok()) << late.error().text();
  EXPECT_EQ(late->agentName, "first");
  EXPECT_EQ(store.report(id, second, JobStatus::Done, "").error().text(), id + " is already done");
  // Nothing claimed: the lease no longer runs.
  now += 3600;
  EXPECT_EQ(store.job(id)->status, JobStatus::Done);
}

TEST_F(StoreTest, EveryChangeTakesTheNextVersion) {
  uint64_t v = store.version();
  std::string a = agent("till");
  EXPECT_EQ(store.version(), ++v);
  std::string id = add(1);
  EXPECT_EQ(store.job(id)->version, ++v);
  EXPECT_EQ(store.claim(a)->version, ++v);
  EXPECT_EQ(store.report(id, a, JobStatus::Failed, "jam")->version, ++v);
  EXPECT_EQ(store.reprint(id)->version, ++v);
  EXPECT_EQ(store.cancel("job-2")->version, ++v);
  EXPECT_EQ(store.revoke(a)->version, ++v);
  EXPECT_EQ(store.version(), v);
}

TEST_F(StoreTest, TheOldestFinishedBytesGoFirstAndUnprintedOnesNever) {
  std::string a = agent("till");
  std::string old = add(400), newer = add(400);
  for (int i = 0; i < 2; ++i) {
    std::string id = store.claim(a)->id;
    ASSERT_TRUE(store.report(id, a, JobStatus::Done, "").ok());
  }
  std::string queued = add(400);  // 1200 bytes: the oldest finished job gives up its 400
  EXPECT_TRUE(store.job(old)->bytesDropped);
  EXPECT_EQ(store.job(old)->size, 400u);
  EXPECT_FALSE(store.job(newer)->bytesDropped);
  EXPECT_EQ(store.storedBytes(), 800u);
  EXPECT_EQ(store.reprint(old).error().text(), old + "'s bytes were dropped to keep the store within its bound");
  add(500);  // the newer finished job goes too
  EXPECT_TRUE(store.job(newer)->bytesDropped);
  EXPECT_FALSE(store.job(queued)->bytesDropped);
  EXPECT_FALSE(store.add(NewJob{"escpos", "", std::string(200, 'x'), 576, ""}).ok());
}

TEST_F(StoreTest, PagesAndChangesPassTheFilterAndCountEachState) {
  std::string till = agent("Caf\xC3\xA9 Till");
  struct Job {
    const char *rebate, *text;
  } jobs[] = {{"R-100", "Coffee 2.50"}, {"R-200", "Tea 1.80"}, {"", "coffee beans 9.00"}, {"r-101", "Scone"}};
  for (const Job& j : jobs) ASSERT_TRUE(store.add(NewJob{"escpos", j.rebate, "x", 576, j.text}).ok());
  ASSERT_EQ(store.claim(till)->id, "job-1");
  ASSERT_TRUE(store.report("job-1", till, JobStatus::Failed, "jam").ok());
  ASSERT_EQ(store.claim(till)->id, "job-2");  // printing
  auto ids = [](const std::vector<JobRecord>& js) {
    std::vector<std::string> out;
    for (const JobRecord& j : js) out.push_back(j.id);
    return out;
  };
  using Ids = std::vector<std::string>;
  struct Case {
    std::optional<JobStatus> status;
    const char* query;
    Ids want;
  } cases[] = {
      {std::nullopt, "", {"job-4", "job-3", "job-2", "job-1"}},
      {JobStatus::Queued, "", {"job-4", "job-3"}},
      {std::nullopt, "COFFEE", {"job-3", "job-1"}},       // the text, without regard to case
      {std::nullopt, "r-10", {"job-4", "job-1"}},         // the rebate reference
      {std::nullopt, "caf\xC3\x89", {"job-2", "job-1"}},  // the agent's name, É as é
      {std::nullopt, "job-3", {"job-3"}},                 // the id
      {std::nullopt, "coffee 2.50", {"job-1"}},           // every word
      {JobStatus::Done, "", {}},
  };
  for (const Case& c : cases) {
    JobFilter f = jobFilter(c.status, c.query);
    EXPECT_EQ(ids(store.page(10, 0, f).jobs), c.want) << c.query;
  }
  // Counts by state among the jobs that the words let through, whatever the state asked for.
  JobCounts coffee = store.page(10, 0, jobFilter(JobStatus::Done, "coffee")).counts;
  EXPECT_EQ(coffee, (JobCounts{1, 0, 0, 1, 0}));

  // A page of a filter ends where no older job passes it.
  JobFilter queued = jobFilter(JobStatus::Queued, "");
  JobStore::JobPage first = store.page(1, 0, queued);
  EXPECT_EQ(ids(first.jobs), Ids{"job-4"});
  JobStore::JobPage second = store.page(1, first.next, queued);
  EXPECT_EQ(ids(second.jobs), Ids{"job-3"});
  EXPECT_EQ(second.next, 0u);

  // A change that takes a job out of the filter names it as gone.
  uint64_t v = store.version();
  ASSERT_TRUE(store.cancel("job-4").ok());
  ASSERT_TRUE(store.add(NewJob{"escpos", "", "x", 576, "more coffee"}).ok());
  JobStore::JobChanges changes = store.changedSince(v, 10, queued);
  EXPECT_EQ(ids(changes.jobs), Ids{"job-5"});
  EXPECT_EQ(changes.gone, Ids{"job-4"});
  EXPECT_EQ(changes.counts, (JobCounts{2, 1, 0, 1, 1}));

  // A reprint is found as its original was; a cancelled job is not printed again.
  EXPECT_EQ(store.reprint("job-4").error().text(),
            "job-4 was cancelled before it printed: only a printed or failed job is printed again");
  ASSERT_EQ(store.reprint("job-1")->id, "job-6");
  EXPECT_EQ(ids(store.page(10, 0, jobFilter(std::nullopt, "coffee 2.50")).jobs), (Ids{"job-6", "job-1"}));
}

TEST_F(StoreTest, CodesExpireAndAtMost100WaitTheOldestDroppedFirst) {
  Result<IssuedCode> first = store.issueCode("");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->expiresAt, now + 600);
  EXPECT_EQ(first->code.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos) << first->code;
  now += 1;
  std::string second = store.issueCode("")->code;
  for (size_t i = 1; i < JobStore::kMaxPendingCodes; ++i) ASSERT_TRUE(store.issueCode("").ok());
  Result<AgentRecord> dropped = store.pair(first->code, "", "");
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind(), ErrorKind::NotExist);
  Result<AgentRecord> a = store.pair(second, "", "");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->token.size(), 44u);
  EXPECT_EQ(a->token.find_first_not_of("0123456789abcdef", 4), std::string::npos) << a->token;
}
