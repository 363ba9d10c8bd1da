#include "fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "test_util.hpp"

namespace {

// A scripted sync call: answers from a list (0, or an errno to fail with) and
// counts how often it was made.
struct ScriptedCall {
  std::deque<int> answers;
  int calls = 0;
  std::function<int(int)> fn() {
    return [this](int) {
      ++calls;
      int err = answers.empty() ? 0 : answers.front();
      if (!answers.empty()) answers.pop_front();
      if (err == 0) return 0;
      errno = err;
      return -1;
    };
  }
};

}  // namespace

// The full sync is made first; fsync only where there is none or the file
// system refuses it.
TEST(SyncToDisk, FullSyncFirstAndFsyncWhereItIsRefused) {
  struct Case {
    const char* what;
    bool hasFullSync;
    std::deque<int> fullSync, fsync;
    int fullSyncCalls, fsyncCalls;
    int err;  // 0: success
  } cases[] = {
      {"no full sync on this system", false, {}, {}, 0, 1, 0},
      {"full sync done", true, {0}, {}, 1, 0, 0},
      {"not supported", true, {ENOTSUP}, {}, 1, 1, 0},
      {"operation not supported", true, {EOPNOTSUPP}, {}, 1, 1, 0},
      {"invalid on this file system", true, {EINVAL}, {}, 1, 1, 0},
      {"not a file that can", true, {ENOTTY}, {}, 1, 1, 0},
      {"refused, then fsync fails", true, {ENOTSUP}, {EIO}, 1, 1, EIO},
      {"full sync fails", true, {EIO}, {}, 1, 0, EIO},
      {"interrupted, made again", true, {EINTR, 0}, {}, 2, 0, 0},
      {"fsync interrupted, made again", false, {}, {EINTR, EINTR, 0}, 0, 3, 0},
  };
  for (Case& c : cases) {
    ScriptedCall full{c.fullSync}, plain{c.fsync};
    DiskSync sync{c.hasFullSync ? full.fn() : nullptr, plain.fn()};
    Status s = syncToDisk(7, "sync f", sync);
    EXPECT_EQ(full.calls, c.fullSyncCalls) << c.what;
    EXPECT_EQ(plain.calls, c.fsyncCalls) << c.what;
    if (c.err == 0)
      EXPECT_TRUE(s.ok()) << c.what << ": " << s.error().text();
    else
      EXPECT_EQ(s.ok() ? "<ok>" : s.error().text(), "sync f: " + errnoText(c.err)) << c.what;
  }
}

TEST(SyncToDisk, SystemCallsFlushARealFileAndNameTheFailure) {
  TempDir dir;
  Fd fd(::open((dir.path() / "f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::write(fd.get(), "x", 1), 1);
  Status s = syncToDisk(fd.get(), "sync f");
  EXPECT_TRUE(s.ok()) << s.error().text();
#ifdef __APPLE__
  EXPECT_TRUE(systemDiskSync().fullSync);
#else
  EXPECT_FALSE(systemDiskSync().fullSync);
#endif
  Status closed = syncToDisk(-1, "sync f");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), "sync f: " + errnoText(EBADF));
}
