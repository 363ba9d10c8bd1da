#include "worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Requests named by their buffered text; a served one holds its thread until let go.
struct Recorder {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> served, refused;
  bool letGo = false;

  Connection request(const std::string& name) {
    Connection c;
    c.buffered = name;
    return c;
  }
  void serve(Connection c) {
    std::unique_lock lock(mu);
    served.push_back(c.buffered);
    changed.notify_all();
    changed.wait(lock, [&] { return letGo || c.buffered.rfind("quick", 0) == 0; });
  }
  void refuse(Connection c) {
    std::lock_guard lock(mu);
    refused.push_back(c.buffered);
    changed.notify_all();
  }
  // Waits until `list` holds `name`.
  bool waitFor(const std::vector<std::string>& list, const std::string& name) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return std::find(list.begin(), list.end(), name) != list.end(); });
  }
};

}  // namespace

// Heavy requests take at most their share of the threads, light ones go past them, and a
// heavy one that waits past its time is refused; once a thread of the share is free the
// next heavy one is served.
TEST(WorkerPool, HeavyRequestsTakeAtMostTheirShare) {
  Recorder r;
  WorkerPool pool({3, 1, 100ms}, [&](Connection c, Lane) { r.serve(std::move(c)); },
                  [&](Connection c) { r.refuse(std::move(c)); });
  pool.start();
  pool.add(r.request("slow heavy"), Lane::Heavy);
  ASSERT_TRUE(r.waitFor(r.served, "slow heavy"));
  pool.add(r.request("waiting heavy"), Lane::Heavy);
  for (int i = 0; i < 5; ++i) pool.add(r.request("quick light " + std::to_string(i)), Lane::Light);
  EXPECT_TRUE(r.waitFor(r.served, "quick light 4"));
  EXPECT_TRUE(r.waitFor(r.refused, "waiting heavy"));
  {
    std::lock_guard lock(r.mu);
    EXPECT_EQ(std::count(r.served.begin(), r.served.end(), "waiting heavy"), 0);
    r.letGo = true;
    r.changed.notify_all();
  }
  pool.add(r.request("quick heavy"), Lane::Heavy);
  EXPECT_TRUE(r.waitFor(r.served, "quick heavy"));
  pool.shutdown();
}
