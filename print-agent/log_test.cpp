#include "log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "fd.hpp"
#include "test_util.hpp"

namespace {

std::time_t localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
  tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

Fd openAppending(const std::filesystem::path& p) {
  return Fd(::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
}

ino_t inodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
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

// The service's log file as launchd opens it: the file named, appended to by the
// descriptor (standard error) and shared by another (standard output).
TEST(Log, BoundedFileRotatesOnceFullAndDescriptorsFollow) {
  TempDir dir;
  auto log = dir.path() / "agent.log";
  Fd err = openAppending(log), out = openAppending(log);
  Logger::Sink sink = boundedFileSink(log.string(), 20, err.get(), out.get());
  sink("0123456789\n");  // 11 bytes: below the bound
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "agent.log.1"));
  sink("abcdefghi\n");  // 21 bytes: past it, so the file is rotated
  EXPECT_EQ(readFile(dir.path() / "agent.log.1"), "0123456789\nabcdefghi\n");
  EXPECT_EQ(readFile(log), "");
  struct stat named {};
  ASSERT_EQ(::stat(log.c_str(), &named), 0);
  EXPECT_EQ(inodeOf(err.get()), named.st_ino);
  EXPECT_EQ(inodeOf(out.get()), named.st_ino);
  EXPECT_EQ(named.st_mode & 0777, 0640u);
  sink("next\n");
  EXPECT_EQ(readFile(log), "next\n");
  sink(std::string(30, 'x') + "\n");  // a second rotation replaces the older file
  EXPECT_EQ(readFile(dir.path() / "agent.log.1"), "next\n" + std::string(30, 'x') + "\n");
  EXPECT_EQ(readFile(log), "");
}

TEST(Log, BoundedFileLeavesOtherFilesAlone) {
  TempDir dir;
  auto named = dir.path() / "agent.log", other = dir.path() / "other.log";
  writeFile(named, "");
  Fd err = openAppending(other);  // the descriptor writes elsewhere than the path names
  Logger::Sink sink = boundedFileSink(named.string(), 4, err.get(), err.get());
  sink("line one\n");
  sink("line two\n");
  EXPECT_EQ(readFile(other), "line one\nline two\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "agent.log.1"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.log.1"));
}
