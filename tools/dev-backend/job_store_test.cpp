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
  EXPECT_EQ(store.storedBytes(), 800u + 3);  // and each record's search text, "\n"
  EXPECT_EQ(store.reprint(old).error().text(), old + "'s bytes were dropped to keep the store within its bound");
  add(500);  // the newer finished job goes too
  EXPECT_TRUE(store.job(newer)->bytesDropped);
  EXPECT_FALSE(store.job(queued)->bytesDropped);
  EXPECT_FALSE(store.add(NewJob{"escpos", "", std::string(200, 'x'), 576, ""}).ok());
}

// A failure text is kept up to 64 KiB, cut between characters, with the whole one's size;
// what is kept counts in the store's bound.
TEST_F(StoreTest, FailureTextsAreKeptWithinABoundAndCounted) {
  JobStore big{[this] { return now; }};
  std::string a = big.pair(big.issueCode("")->code, "", "")->id;
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string error, kept;
  } cases[] = {
      {"none", "", ""},
      {"exactly the bound", std::string(kKeptError, 'e'), std::string(kKeptError, 'e')},
      {"a byte over", std::string(kKeptError + 1, 'e'), std::string(kKeptError, 'e') + "…"},
      {"a character across the bound", std::string(kKeptError - 1, 'e') + euro,
       std::string(kKeptError - 1, 'e') + "…"},
      {"16 MiB", std::string(16 << 20, 'e'), std::string(kKeptError, 'e') + "…"},
  };
  for (const Case& c : cases) {
    Result<JobRecord> j = big.add(NewJob{"escpos", "", "x", 576, ""});
    ASSERT_TRUE(j.ok()) << c.name;
    ASSERT_TRUE(big.claim(a).has_value()) << c.name;
    size_t before = big.storedBytes();
    Result<JobRecord> failed = big.report(j->id, a, JobStatus::Failed, c.error);
    ASSERT_TRUE(failed.ok()) << c.name;
    EXPECT_TRUE(*failed->error == c.kept) << c.name;
    EXPECT_EQ(failed->errorSize, c.error.size()) << c.name;
    EXPECT_EQ(big.storedBytes() - before, c.kept.size()) << c.name;
    EXPECT_TRUE(*big.job(j->id)->error == c.kept) << c.name;
  }
}

// Past either bound the oldest finished jobs go whole, with a log line; unfinished ones
// never: a job that would need that is refused. Readers of changes learn of them as gone.
TEST_F(StoreTest, OverItsBoundsTheOldestFinishedJobsAreForgottenWhole) {
  std::vector<std::string> logged;
  JobStore small{[this] { return now; }, JobStoreLimits{60, 1000, 600, 3}, [&](std::string_view line) {
                   logged.emplace_back(line);
                 }};
  std::string a = small.pair(small.issueCode("")->code, "", "")->id;
  auto add = [&] { return small.add(NewJob{"escpos", "", "x", 576, ""}); };
  ASSERT_TRUE(add() && add() && add());
  ASSERT_EQ(small.claim(a)->id, "job-1");  // job-1 printing, job-2 and job-3 queued
  ASSERT_TRUE(small.cancel("job-3").ok());
  ASSERT_TRUE(small.cancel("job-2").ok());
  uint64_t v = small.version();
  ASSERT_EQ(add()->id, "job-4");  // a fourth job: the oldest finished one, job-2, goes
  EXPECT_EQ(small.job("job-2").error().kind(), ErrorKind::NotExist);
  EXPECT_EQ(small.page(10, 0).total, 3u);
  EXPECT_EQ(logged, std::vector<std::string>{"forgot job-2, the oldest finished job, to keep the store within 3 jobs"});
  JobStore::JobChanges changes = small.changedSince(v, 10);
  ASSERT_EQ(changes.jobs.size(), 1u);
  EXPECT_EQ(changes.jobs[0].id, "job-4");
  EXPECT_EQ(changes.gone, std::vector<std::string>{"job-2"});
  ASSERT_TRUE(add().ok());  // job-3 goes; then only unfinished jobs are left
  Result<JobRecord> refused = add();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "the store holds 3 unprinted jobs, as many jobs as it keeps; wait for jobs to print or cancel some");
  EXPECT_EQ(small.job("job-1")->status, JobStatus::Claimed);

  // Failure texts count in the byte bound: once no finished job has bytes to give up,
  // the oldest finished jobs go whole. The pages and the whole list go on past the gaps.
  ASSERT_TRUE(small.report("job-1", a, JobStatus::Failed, std::string(600, 'e')).ok());
  ASSERT_EQ(small.claim(a)->id, "job-4");
  logged.clear();
  ASSERT_TRUE(small.report("job-4", a, JobStatus::Failed, std::string(600, 'e')).ok());
  EXPECT_EQ(logged, std::vector<std::string>{"forgot job-1, the oldest finished job, to keep the store within its bound of 1000 bytes"});
  EXPECT_LE(small.storedBytes(), 1000u);
  JobStore::JobPage page = small.page(10, 6);
  ASSERT_EQ(page.jobs.size(), 2u);
  EXPECT_EQ(page.jobs[0].id, "job-5");
  EXPECT_EQ(page.jobs[1].id, "job-4");
  EXPECT_EQ(small.jobAfter(0, small.lastNumber())->id, "job-4");
  EXPECT_FALSE(small.jobAfter(5, small.lastNumber()));
}

// A reader of changes from before the jobs forgotten that the store still remembers loads afresh.
TEST_F(StoreTest, ChangesFromBeforeWhatIsRememberedAskToLoadAfresh) {
  JobStore one{[this] { return now; }, JobStoreLimits{60, 1 << 20, 600, 1}};
  uint64_t start = one.version();
  // 1,001 jobs forgotten, one more than the store remembers.
  for (int i = 0; i < 1002; ++i) {
    Result<JobRecord> j = one.add(NewJob{"escpos", "", "x", 576, ""});
    ASSERT_TRUE(j.ok()) << i;
    ASSERT_TRUE(one.cancel(j->id).ok()) << i;
  }
  EXPECT_TRUE(one.changedSince(start, 5000).reset);
  EXPECT_FALSE(one.changedSince(start + 10, 5000).reset);
  // The last round: job-1002 queued, job-1001 forgotten, job-1002 cancelled.
  JobStore::JobChanges recent = one.changedSince(one.version() - 3, 500);
  EXPECT_FALSE(recent.reset);
  ASSERT_EQ(recent.jobs.size(), 1u);
  EXPECT_EQ(recent.jobs[0].id, "job-1002");
  EXPECT_EQ(recent.gone, std::vector<std::string>{"job-1001"});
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
