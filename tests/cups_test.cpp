// Printing through a real cupsd into a raw queue.
#include <gtest/gtest.h>

#include <algorithm>

#include "cups_fixture.hpp"
#include "printer.hpp"

using namespace std::chrono_literals;

using CupsPrintTest = CupsQueueTest;

TEST_F(CupsPrintTest, BinaryJobReachesTheDeviceUnchanged) {
  std::string job;
  for (int round = 0; round < 16; ++round)
    for (int b = 0; b < 256; ++b) job.push_back(static_cast<char>((b + round) % 256));

  Status s = Printer{cups.name()}.Print(job);
  ASSERT_TRUE(s.ok()) << s.error().text();
  std::string got = cups.waitForBytes(job.size(), 60s);
  EXPECT_EQ(got.size(), job.size());
  EXPECT_TRUE(got == job) << "the device received other bytes than the job";
}

TEST_F(CupsPrintTest, RealLpstatListsTheQueue) {
  std::vector<std::string> queues = listCUPSQueues();
  EXPECT_NE(std::find(queues.begin(), queues.end(), cups.name()), queues.end())
      << "lpstat -p did not list " << cups.name();
}

TEST_F(CupsPrintTest, UnknownQueueFailsWithLpsOwnMessage) {
  const std::string queue = cups.name() + "_missing";
  Status s = Printer{queue}.Print("job");
  ASSERT_FALSE(s.ok());
  const std::string head = "lp -d " + queue + " -o raw failed: exit status 1 — lp: ";
  EXPECT_EQ(s.error().text().substr(0, head.size()), head) << s.error().text();
  EXPECT_EQ(s.error().cause()->text(), "exit status 1");
}
