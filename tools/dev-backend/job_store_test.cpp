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
    Result<AgentRecord> a = store.pair(store.issueCode(name), "", "");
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
