#include "child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "test_util.hpp"

namespace {

std::string systemPath() {
  const char* p = std::getenv("PATH");
  return p && *p ? p : "/usr/bin:/bin";
}

// A temporary directory of tiny programs at the head of PATH.
class ProgramDir {
 public:
  ProgramDir() : path_("PATH", dir_.str() + ":" + systemPath()) {}
  std::string add(const std::string& name, const std::string& body, int mode = 0755) {
    std::filesystem::path p = dir_.path() / name;
    writeFile(p, "#!/bin/sh\n" + body, mode);
    return p.string();
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  EnvGuard path_;
};

// Every byte value, repeated up to `size` bytes.
std::string binaryJob(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 % 256);
  return s;
}

ChildOptions collectBoth(std::optional<std::string_view> input = std::nullopt) {
  return {input, ChildOutput::Collect, ChildOutput::Collect};
}

// Changes the working directory for the life of the guard.
class ChdirGuard {
 public:
  explicit ChdirGuard(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ChdirGuard() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

}  // namespace

TEST(RunChild, ArgumentVectorReachesChildByteForByte) {
  ProgramDir dir;
  dir.add("args", "for a in \"$@\"; do printf '%s|' \"$a\"; done\n");
  std::vector<std::string> args = {"two words", "", "'single'", "\"double\"", "$HOME", "*",
                                   "; rm -rf / &", "`id`", "back\\slash", "line\nfeed", "→ ✓"};
  ChildOutcome r = runChild("args", args, collectBoth());
  ASSERT_TRUE(r.status.ok()) << r.status.error().text();
  std::string want;
  for (const std::string& a : args) want += a + "|";
  EXPECT_EQ(r.out, want);
}

TEST(RunChild, InputBytesArriveExactly) {
  ProgramDir dir;
  dir.add("copy", "exec cat\n");
  for (const std::string& input :
       {std::string(), std::string("a\0b\0\0c\n", 7), binaryJob(8 << 20)}) {
    ChildOutcome r = runChild("copy", {}, collectBoth(input));
    ASSERT_TRUE(r.status.ok()) << r.status.error().text();
    EXPECT_EQ(r.out.size(), input.size());
    EXPECT_TRUE(r.out == input);
  }
}

TEST(RunChild, NoInputMeansEmptyStdin) {
  ProgramDir dir;
  dir.add("count", "wc -c | tr -d ' '\n");
  ChildOutcome r = runChild("count", {}, collectBoth());
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "0\n");
}

TEST(RunChild, ChildThatStopsReadingEarlySucceeds) {
  ProgramDir dir;
  dir.add("early", "exit 0\n");
  dir.add("partial", "head -c 10 >/dev/null\n");
  std::string job = binaryJob(8 << 20);
  for (const char* name : {"early", "partial"}) {
    ChildOutcome r = runChild(name, {}, {job});
    EXPECT_TRUE(r.status.ok()) << name << ": " << r.status.error().text();
  }
}

// The child fills its stderr pipe before it reads any input; only feeding and
// collecting at the same time lets both sides finish.
TEST(RunChild, StderrCollectedWhileLargeInputIsFed) {
  ProgramDir dir;
  dir.add("noisy", "head -c 1048576 /dev/zero >&2\nwc -c | tr -d ' '\necho done >&2\n");
  std::string job = binaryJob(8 << 20);
  ChildOutcome r = runChild("noisy", {}, collectBoth(job));
  ASSERT_TRUE(r.status.ok()) << r.status.error().text();
  EXPECT_EQ(r.out, "8388608\n");
  EXPECT_EQ(r.err, std::string(1 << 20, '\0') + "done\n");
}

TEST(RunChild, FailuresDescribeHowTheChildEnded) {
  ProgramDir dir;
  dir.add("fail3", "echo out; echo 'it broke' >&2; exit 3\n");
  dir.add("term", "echo partial >&2; kill -TERM $$\n");
  dir.add("kill", "kill -KILL $$\n");
  dir.add("usr2", "kill -USR2 $$\n");
  struct Case {
    const char* name;
    const char* text;
    const char* out;
    const char* err;
  } cases[] = {
      {"fail3", "exit status 3", "out\n", "it broke\n"},
      {"term", "signal: terminated", "", "partial\n"},
      {"kill", "signal: killed", "", ""},
      {"usr2", "signal: user defined signal 2", "", ""},
  };
  for (const Case& c : cases) {
    ChildOutcome r = runChild(c.name, {}, collectBoth());
    ASSERT_FALSE(r.status.ok()) << c.name;
    EXPECT_EQ(r.status.error().text(), c.text);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(RunChild, CoreDumpIsReported) {
  ProgramDir dir;
  dir.add("dump", "ulimit -c unlimited 2>/dev/null || exit 77\nkill -ABRT $$\n");
  TempDir cwd;  // where a core file may land
  ChdirGuard inCwd(cwd.path());
  ChildOutcome r = runChild("dump", {});
  ASSERT_FALSE(r.status.ok());
  if (r.status.error().text() == "exit status 77" || r.status.error().text() == "signal: aborted")
    return skipTest("this system writes no core dumps here");
  EXPECT_EQ(r.status.error().text(), "signal: aborted (core dumped)");
}

TEST(RunChild, MissingProgramIsNotFoundOnPath) {
  const std::string want = "exec: \"no-such-program\": executable file not found in $PATH";
  ProgramDir dir;
  dir.add("no-such-program", "exit 0\n", 0644);  // not executable: skipped
  std::filesystem::create_directory(dir.path() / "no-such-dir");
  for (std::optional<std::string> path :
       {std::optional<std::string>(dir.path().string()), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    EnvGuard env("PATH", path);
    ChildOutcome r = runChild("no-such-program", {});
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().text(), want);
    EXPECT_TRUE(is(r.status.error(), ErrorKind::NotExist));
  }
  EnvGuard env("PATH", dir.path().string());
  EXPECT_EQ(runChild("no-such-dir", {}).status.error().text(),
            "exec: \"no-such-dir\": executable file not found in $PATH");
}

TEST(RunChild, StartFailuresNameTheFullPath) {
  ProgramDir dir;
  std::string plain = dir.add("plain", "exit 0\n", 0644);
  std::string garbage = (dir.path() / "garbage").string();
  writeFile(garbage, "\x01\x02 not a program\n", 0755);
  std::string missing = (dir.path() / "missing").string();
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {plain, "fork/exec " + plain + ": permission denied"},
      {garbage, "fork/exec " + garbage + ": exec format error"},
      {missing, "fork/exec " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    ChildOutcome r = runChild(c.name, {});
    ASSERT_FALSE(r.status.ok()) << c.name;
    EXPECT_EQ(r.status.error().text(), c.text);
  }
}

TEST(LookPath, FirstExecutableOnAnAbsolutePathEntryWins) {
  TempDir first, second, cwd;
  writeFile(first.path() / "tool", "#!/bin/sh\n", 0644);  // no execute bit
  std::filesystem::create_directory(first.path() / "dir-tool");
  writeFile(second.path() / "tool", "#!/bin/sh\n", 0755);
  writeFile(second.path() / "dir-tool", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(cwd.path() / "sub");
  for (const char* name : {"local", "only-here", "sub/only-here"})
    writeFile(cwd.path() / name, "#!/bin/sh\n", 0755);
  writeFile(second.path() / "local", "#!/bin/sh\n", 0755);
  ChdirGuard inCwd(cwd.path());
  // Empty and relative entries name the working directory: they never count.
  EnvGuard env("PATH", ":.:" + first.str() + "::./:sub:" + second.str() + ":");

  EXPECT_EQ(*lookPath("tool"), (second.path() / "tool").string());
  EXPECT_EQ(*lookPath("dir-tool"), (second.path() / "dir-tool").string());
  EXPECT_EQ(*lookPath("local"), (second.path() / "local").string());
  Result<std::string> relativeOnly = lookPath("only-here");
  ASSERT_FALSE(relativeOnly.ok());
  EXPECT_EQ(relativeOnly.error().text(), "exec: \"only-here\": executable file not found in $PATH");
  EXPECT_EQ(*lookPath("sub/prog"), "sub/prog");  // a name with a slash is used as given
}

TEST(RunChild, ChildGetsTheStandardStreamsAndNoOtherDescriptor) {
  // Descriptors held without close-on-exec, as libcurl holds its sockets.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  for (int fd : fds) {
    ChildOutcome r = runChild("sh", {"-c", "echo leaked >&" + std::to_string(fd)}, collectBoth());
    EXPECT_FALSE(r.status.ok()) << fd;  // the shell cannot write to it: not open
  }
  ::close(fds[0]);
  ::close(fds[1]);
  ChildOutcome r = runChild("sh", {"-c", "read line; echo \"$line\"; echo err >&2"}, collectBoth("in\n"));
  ASSERT_TRUE(r.status.ok()) << r.status.error().text();
  EXPECT_EQ(r.out, "in\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(RunChild, CollectedOutputKeepsItsFirst16MiB) {
  ChildOutcome r =
      runChild("sh", {"-c", "head -c 17000000 /dev/zero; head -c 17000000 /dev/zero >&2"}, collectBoth());
  ASSERT_TRUE(r.status.ok()) << r.status.error().text();
  EXPECT_EQ(r.out.size(), 16u << 20);
  EXPECT_EQ(r.err.size(), 16u << 20);
}

TEST(RunChild, InheritsEnvironmentAndWorkingDirectory) {
  ProgramDir dir;
  dir.add("where", "printf '%s|%s' \"$CHILD_TEST_VALUE\" \"$(pwd -P)\"\n");
  TempDir cwd;
  ChdirGuard inCwd(cwd.path());
  EnvGuard env("CHILD_TEST_VALUE", "a b→c");
  ChildOutcome r = runChild("where", {}, collectBoth());
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "a b→c|" + std::filesystem::canonical(cwd.path()).string());
}

TEST(RunChild, GivenEnvironmentIsTheChildsWhole) {
  EnvGuard env("CHILD_TEST_VALUE", "agent's");
  ChildOptions options = collectBoth();
  options.environment = {"CHILD_TEST_VALUE=given", "OTHER=x y"};
  ChildOutcome r = runChild("/usr/bin/env", {}, options);
  ASSERT_TRUE(r.status.ok()) << r.status.error().text();
  EXPECT_EQ(r.out, "CHILD_TEST_VALUE=given\nOTHER=x y\n");
  // The agent's own environment, for the callers that change a part of it.
  std::vector<std::string> mine = currentEnvironment();
  EXPECT_NE(std::find(mine.begin(), mine.end(), "CHILD_TEST_VALUE=agent's"), mine.end());
}

namespace {

// Blocks SIGINT and SIGTERM and ignores SIGTERM, SIGPIPE and SIGHUP in this
// process for the life of the guard.
class HostileSignalState {
 public:
  HostileSignalState() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(kIgnored[i], &ign, &old_[i]);
  }
  ~HostileSignalState() {
    for (int i = 0; i < 3; ++i) sigaction(kIgnored[i], &old_[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }

 private:
  static constexpr int kIgnored[3] = {SIGTERM, SIGPIPE, SIGHUP};
  sigset_t oldMask_;
  struct sigaction old_[3];
};

}  // namespace

TEST(RunChild, ChildStartsWithDefaultSignalActionsAndEmptyMask) {
  ProgramDir dir;
  dir.add("selfkill", "kill -\"$1\" $$\necho survived\n");
  HostileSignalState hostile;
  struct Case {
    const char* sig;
    const char* text;
  } cases[] = {
      {"INT", "signal: interrupt"},
      {"TERM", "signal: terminated"},
      {"PIPE", "signal: broken pipe"},
      {"HUP", "signal: hangup"},
  };
  for (const Case& c : cases) {
    ChildOutcome r = runChild("selfkill", {c.sig}, collectBoth());
    ASSERT_FALSE(r.status.ok()) << c.sig << " did not end the child: " << r.out;
    EXPECT_EQ(r.status.error().text(), c.text);
  }
}

TEST(ChildProcess, SignalledChildIsDescribedAndReaped) {
  struct Case {
    int sig;
    std::string text;
  } cases[] = {
      {SIGKILL, "signal: killed"},
      {SIGUSR1, "signal: user defined signal 1"},
      {SIGALRM, "signal: alarm clock"},
#ifdef SIGRTMIN
      {SIGRTMIN + 2, "signal: signal " + std::to_string(SIGRTMIN + 2)},
#endif
  };
  for (const Case& c : cases) {
    Result<ChildProcess> child = startChild("sleep", {"30"});
    ASSERT_TRUE(child.ok()) << child.error().text();
    EXPECT_FALSE(child->tryWait().has_value());
    ASSERT_TRUE(child->sendSignal(c.sig).ok());
    Status ended = child->wait();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().text(), c.text);
    EXPECT_EQ(child->pid(), -1);
  }
}

TEST(ChildProcess, DestructorReapsTheChild) {
  int pid;
  {
    Result<ChildProcess> child = startChild("true", {});
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  // Reaped: the process id no longer names a child of ours.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}
