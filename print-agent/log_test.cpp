#include "log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "test_util.hpp"

namespace {

std::time_t localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
  tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

TEST(Log, LineLayout) {
  EnvGuard tz("TZ", "UTC");
  tzset();
  std::time_t t = localTime(2026, 4, 20, 5, 18, 54);
  struct Case {
    std::string message, line;
  } cases[] = {
      {"agent online", "[tarnwick-agent] 2026/04/20 05:18:54 agent online\n"},
      {"ends\n", "[tarnwick-agent] 2026/04/20 05:18:54 ends\n"},
      {"", "[tarnwick-agent] 2026/04/20 05:18:54 \n"},
      {"two\nlines", "[tarnwick-agent] 2026/04/20 05:18:54 two\nlines\n"},
      {"blank\n\n", "[tarnwick-agent] 2026/04/20 05:18:54 blank\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatLogLine("[tarnwick-agent] ", t, c.message), c.line);
  EXPECT_EQ(formatLogLine("", localTime(2027, 1, 2, 3, 4, 5), "x"), "2027/01/02 03:04:05 x\n");
}

TEST(Log, LinesFromSeveralThreadsStayWhole) {
  Logger logger;
  std::mutex m;
  std::string out;
  logger.setSink([&](std::string_view line) {
    std::lock_guard lock(m);
    out.append(line);
  });
  logger.setClock([] { return std::time_t{0}; });
  logger.setPrefix("[p] ");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) logger.print("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  size_t lines = 0;
  size_t pos = 0;
  while ((pos = out.find('\n', pos)) != std::string::npos) ++lines, ++pos;
  EXPECT_EQ(lines, 800u);
  EXPECT_EQ(out.rfind("[p] ", 0), 0u);
}
