#include "printer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "child.hpp"

#include "test_util.hpp"

namespace {

const std::string kNoPrinter =
    "no CUPS printer found. Install your thermal printer in System Settings → Printers & "
    "Scanners, then retry.";

// Stub `lpstat` and `lp` programs, alone on PATH. They use only shell builtins
// and /bin/cat, and record every call into files beside themselves.
class CupsStubs : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_.path() / "lpstat",
              "#!/bin/sh\n"
              "d=${0%/*}\n"
              "printf '%s\\n' \"$*\" >> \"$d/lpstat.calls\"\n"
              "read status < \"$d/lpstat$1.status\"\n"
              "/bin/cat \"$d/lpstat$1.out\"\n"
              "exit $status\n",
              0755);
    writeFile(dir_.path() / "lp",
              "#!/bin/sh\n"
              "d=${0%/*}\n"
              "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/lp.args\"\n"
              "/bin/cat > \"$d/lp.stdin\"\n"
              ". \"$d/lp.then\"\n",
              0755);
    setQueues("", 0);
    setDefault("", 0);
    setLp("exit 0\n");
  }

  // What `lpstat -p` and `lpstat -d` print and exit with.
  void setQueues(const std::string& out, int status = 0) { setLpstat("-p", out, status); }
  void setDefault(const std::string& out, int status = 0) { setLpstat("-d", out, status); }
  // Shell code that `lp` runs after it has read all of its input.
  void setLp(const std::string& then) { writeFile(dir_.path() / "lp.then", then); }
  void removeProgram(const char* name) { std::filesystem::remove(dir_.path() / name); }

  // One line per lpstat run with its arguments.
  std::string lpstatCalls() const { return readIfExists("lpstat.calls"); }
  bool lpRan() const { return std::filesystem::exists(dir_.path() / "lp.args"); }
  std::vector<std::string> lpArgs() const {
    std::vector<std::string> args;
    std::string raw = readIfExists("lp.args");
    for (size_t start = 0, nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1)
      args.push_back(raw.substr(start, nul - start));
    return args;
  }
  std::string lpStdin() const { return readIfExists("lp.stdin"); }
  void forgetLpstatCalls() { std::filesystem::remove(dir_.path() / "lpstat.calls"); }
  void forgetLpRun() {
    std::filesystem::remove(dir_.path() / "lp.args");
    std::filesystem::remove(dir_.path() / "lp.stdin");
  }

 private:
  void setLpstat(const std::string& arg, const std::string& out, int status) {
    writeFile(dir_.path() / ("lpstat" + arg + ".out"), out);
    writeFile(dir_.path() / ("lpstat" + arg + ".status"), std::to_string(status) + "\n");
  }
  std::string readIfExists(const char* name) const {
    std::filesystem::path p = dir_.path() / name;
    return std::filesystem::exists(p) ? readFile(p) : std::string();
  }

  TempDir dir_;
  EnvGuard path_{"PATH", dir_.str()};
};

std::vector<std::string> lpArgsFor(const std::string& queue) {
  return {"-d", queue, "-o", "raw", "-"};
}

// A printer whose USB stage finds no USB printer, so that every job goes to CUPS.
Printer cupsOnly(std::string queue = {}) {
  return Printer{std::move(queue), [](std::string_view) { return UsbAnswer{}; }};
}

std::string everyByte(size_t repeat) {
  std::string s;
  for (size_t r = 0; r < repeat; ++r)
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace

using ResolveTest = CupsStubs;
using PrintTest = CupsStubs;

TEST_F(ResolveTest, NamedQueueIsReturnedVerbatimWithoutRunningAnything) {
  setQueues("printer Thermal_1 is idle.\n");
  setDefault("system default destination: Office\n");
  for (const std::string name : {" Front Desk ", "No_Such_Queue", "x"}) {
    Result<std::string> q = Printer{name}.Resolve();
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(*q, name);
  }
  EXPECT_EQ(lpstatCalls(), "");
}

TEST_F(ResolveTest, SearchesThermalQueuesThenSystemDefault) {
  struct Case {
    const char* what;
    std::string queues;
    int queuesStatus;
    std::string dflt;
    int dfltStatus;
    std::optional<std::string> want;  // nullopt: the resolution error
    std::string calls;
  } cases[] = {
      {"capitals match, name keeps them",
       "printer Office_Laser is idle.  enabled since Mon 01 Jan\n"
       "\tDescription: front\n"
       "printer Front-RECEIPT is idle.  enabled since Mon 01 Jan\n",
       0, "system default destination: Office_Laser\n", 0, "Front-RECEIPT", "-p\n"},
      {"keyword inside a word", "printer HP_Postscript_3 is idle.\n", 0, "", 0,
       "HP_Postscript_3", "-p\n"},
      {"first matching queue in list order wins",
       "printer Kitchen_Xprinter is idle.\nprinter Thermal_Desk is idle.\n", 0, "", 0,
       "Kitchen_Xprinter", "-p\n"},
      {"only lines starting with \"printer \" count",
       "  printer Thermal_A is idle.\n"
       "Printer Thermal_B is idle.\n"
       "printer\tThermal_C is idle.\n"
       "printerThermal_D\n"
       "printer\n"
       "printer \n"
       "\tDescription: thermal receipt printer\n"
       "printer Office is idle.\n",
       0, "system default destination: Office\n", 0, "Office", "-p\n-d\n"},
      {"output of a failing lpstat -p is not read", "printer Thermal_1 is idle.\n", 1,
       "system default destination: Office\n", 0, "Office", "-p\n-d\n"},
      {"default after text, without blank", "", 0, "note: system default destination:Office", 0,
       "Office", "-p\n-d\n"},
      {"lines after the marker's line belong to the name", "", 0,
       "system default destination: Office\n  second line  \n", 0, "Office\n  second line",
       "-p\n-d\n"},
      {"no marker", "printer Office is idle.\n", 0, "no system default destination\n", 0,
       std::nullopt, "-p\n-d\n"},
      {"only white space after the marker", "", 0, "system default destination: \t \n", 0,
       std::nullopt, "-p\n-d\n"},
      {"output of a failing lpstat -d is not read", "", 0,
       "system default destination: Office\n", 2, std::nullopt, "-p\n-d\n"},
      {"nothing at all", "", 0, "", 0, std::nullopt, "-p\n-d\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setQueues(c.queues, c.queuesStatus);
    setDefault(c.dflt, c.dfltStatus);
    forgetLpstatCalls();
    Result<std::string> q = Printer{}.Resolve();
    if (c.want) {
      ASSERT_TRUE(q.ok()) << q.error().text();
      EXPECT_EQ(*q, *c.want);
    } else {
      ASSERT_FALSE(q.ok()) << *q;
      EXPECT_EQ(q.error().text(), kNoPrinter);
      EXPECT_FALSE(q.error().cause().has_value());
    }
    EXPECT_EQ(lpstatCalls(), c.calls);
  }
}

TEST_F(ResolveTest, MissingLpstatGivesNothingAndTheResolutionError) {
  setQueues("printer Thermal_1 is idle.\n");
  setDefault("system default destination: Office\n");
  removeProgram("lpstat");
  EXPECT_TRUE(listCUPSQueues().empty());
  EXPECT_EQ(defaultPrinter(), std::nullopt);
  Result<std::string> q = Printer{}.Resolve();
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().text(), kNoPrinter);
  EXPECT_EQ(kNoPrinter.size(), 107u);
}

TEST_F(ResolveTest, QueueListKeepsOrderAndDuplicates) {
  setQueues("printer B is idle.\nprinter A\nprinter   B  \t\n\nprinter A is idle.");
  EXPECT_EQ(listCUPSQueues(), (std::vector<std::string>{"B", "A", "B", "A"}));
}

TEST_F(ResolveTest, EveryKeywordMarksAThermalQueue) {
  const std::string nearMisses = "printer TM_T88 is idle.\nprinter P0S-58 is idle.\n";
  for (const char* name : {"xTHERMALx", "xReceiptx", "xPOSx", "xTM-x", "xTSPx", "xSTARx", "xEPSONx",
                           "xMUNBYNx", "xRONGTAx", "xGOOJPRTx", "xXPRINTERx", "xMILESTONEx"}) {
    setQueues(nearMisses + "printer " + name + " is idle.\n");
    EXPECT_EQ(detectThermalPrinter(), std::optional<std::string>(name));
  }
  setQueues(nearMisses);
  EXPECT_EQ(detectThermalPrinter(), std::nullopt);
}

TEST_F(PrintTest, QueueNameAndBytesReachLpUnchanged) {
  const std::string queue = "Front Desk $(reboot) 'x' \"y\" ;|&*";
  const std::string job = everyByte(64) + std::string("\0\0\n", 3);
  setLp("echo 'lp: some warning' >&2\nexit 0\n");
  Status s = cupsOnly(queue).Print(job);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(lpArgs(), lpArgsFor(queue));
  EXPECT_TRUE(lpStdin() == job);
  EXPECT_EQ(lpstatCalls(), "");
}

TEST_F(PrintTest, EmptyJobRunsLpWithEmptyInput) {
  Status s = cupsOnly("Q").Print("");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(lpArgs(), lpArgsFor("Q"));
  EXPECT_EQ(lpStdin(), "");
  setLp("exit 4\n");
  EXPECT_EQ(cupsOnly("Q").Print("").error().text(), "lp -d Q -o raw failed: exit status 4 — ");
}

TEST_F(PrintTest, LpFailureNamesQueueCauseAndTrimmedStderr) {
  struct Case {
    const char* then;
    const char* cause;
    std::string text;
  };
  std::vector<Case> cases = {
      {"printf '\\n  lp: The printer or class does not exist.\\n\\n' >&2\nexit 1\n",
       "exit status 1",
       "lp -d No Such -o raw failed: exit status 1 — lp: The printer or class does not exist."},
      {"exit 2\n", "exit status 2", "lp -d No Such -o raw failed: exit status 2 — "},
      {"printf 'dying\\n' >&2\nkill -KILL $$\n", "signal: killed",
       "lp -d No Such -o raw failed: signal: killed — dying"},
  };
  // A flood of standard error is quoted up to 16 KiB.
  cases.push_back({"printf '%020000d' 0 >&2\nexit 1\n", "exit status 1",
                   "lp -d No Such -o raw failed: exit status 1 — " + std::string(16384, '0') + "…"});
  for (const Case& c : cases) {
    setLp(c.then);
    Status s = cupsOnly("No Such").Print("job");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.text);
    ASSERT_TRUE(s.error().cause().has_value());
    EXPECT_EQ(s.error().cause()->text(), c.cause);
  }
}

TEST_F(PrintTest, MissingLpIsAFailureWithNotFoundCause) {
  removeProgram("lp");
  Status s = cupsOnly("Q").Print("job");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "lp -d Q -o raw failed: exec: \"lp\": executable file not found in $PATH — ");
  ASSERT_TRUE(s.error().cause().has_value());
  EXPECT_EQ(s.error().cause()->text(), "exec: \"lp\": executable file not found in $PATH");
  EXPECT_TRUE(is(s.error(), ErrorKind::NotExist));
}

TEST_F(PrintTest, ResolutionErrorIsReturnedAndLpNotRun) {
  setQueues("printer Office is idle.\n");
  Status s = cupsOnly().Print("job");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), kNoPrinter);
  EXPECT_FALSE(s.error().cause().has_value());
  EXPECT_FALSE(lpRan());
}

TEST_F(PrintTest, EveryPrintResolvesAfresh) {
  Printer printer = cupsOnly();
  setQueues("printer Receipt_A is idle.\n");
  ASSERT_TRUE(printer.Print("one").ok());
  EXPECT_EQ(lpArgs(), lpArgsFor("Receipt_A"));
  forgetLpRun();

  setQueues("printer Office is idle.\n");
  setDefault("system default destination: Office\n");
  ASSERT_TRUE(printer.Print("two").ok());
  EXPECT_EQ(lpArgs(), lpArgsFor("Office"));
  EXPECT_EQ(lpstatCalls(), "-p\n-p\n-d\n");
  forgetLpRun();

  setQueues("");
  setDefault("");
  EXPECT_EQ(printer.Print("three").error().text(), kNoPrinter);
  EXPECT_FALSE(lpRan());
}

// A job that a USB printer takes never reaches CUPS, also when the write fails;
// one that no USB printer takes goes to lp unchanged.
TEST_F(PrintTest, UsbStageComesFirst) {
  const std::string job = everyByte(2);
  Error writeFailed("usb write to \"EPSON TM-T20\" failed: transfer was cancelled");
  Error scanFailed = Error::wrap("usb scan: ", Error("libusb: bad access [code -3]"));
  struct Case {
    UsbAnswer answer;
    bool lpRuns;
    std::optional<Error> err;
  } cases[] = {
      {{true, writeFailed}, false, writeFailed},
      {{true, std::nullopt}, false, std::nullopt},
      {{false, scanFailed}, true, std::nullopt},
      {{false, std::nullopt}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.err ? c.answer.err->text() : std::to_string(c.answer.taken));
    forgetLpRun();
    std::string offered;
    Printer printer{"Q", [&](std::string_view j) {
                      offered = j;
                      return c.answer;
                    }};
    Status s = printer.Print(job);
    EXPECT_TRUE(offered == job);
    if (c.err) {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().same(*c.err));
    } else {
      EXPECT_TRUE(s.ok()) << s.error().text();
    }
    EXPECT_EQ(lpRan(), c.lpRuns);
    if (c.lpRuns) {
      EXPECT_TRUE(lpStdin() == job);
    }
  }
}

TEST(LpstatEnvironment, TheCLocaleInPlaceOfTheUsersAndSoftwareOnMacOS) {
  const std::vector<std::string> desk = {"HOME=/home/anna", "LANG=de_DE.UTF-8", "LANGX=kept",
                                         "LC_ALL=de_DE.UTF-8", "LC_MESSAGES=de_DE.UTF-8", "LANG=",
                                         "PATH=/usr/bin"};
  const std::vector<std::string> rest = {"HOME=/home/anna", "LANGX=kept", "LC_MESSAGES=de_DE.UTF-8",
                                         "PATH=/usr/bin", "LC_ALL=C", "LANG=C"};
  EXPECT_EQ(lpstatEnvironment(desk, Os::Other), rest);
  std::vector<std::string> mac = rest;
  mac.push_back("SOFTWARE=tarnwick-agent");
  EXPECT_EQ(lpstatEnvironment(desk, Os::MacOS), mac);
  // A SOFTWARE of the user's, even an empty one, already makes macOS's CUPS take LANG.
  EXPECT_EQ(lpstatEnvironment({"SOFTWARE=", "LANG=de_DE"}, Os::MacOS),
            (std::vector<std::string>{"SOFTWARE=", "LC_ALL=C", "LANG=C"}));
  EXPECT_EQ(lpstatEnvironment({}, Os::Other), (std::vector<std::string>{"LC_ALL=C", "LANG=C"}));
}

// On a German desk the agent still reads lpstat, whose German lines it could not parse.
TEST(LpstatLocale, AGermanDeskFindsTheThermalQueue) {
  TempDir dir;
  writeFile(dir.path() / "lpstat", germanDeskLpstat(Os::Other), 0755);
  EnvGuard path("PATH", dir.str() + ":/usr/bin:/bin");
  EnvGuard lang("LANG", "de_DE.UTF-8");
  EnvGuard all("LC_ALL", "de_DE.UTF-8");
  EnvGuard messages("LC_MESSAGES", "de_DE.UTF-8");
  // Started as the agent's other children are, the stand-in answers in German.
  ChildOutcome german = runChild("lpstat", {"-p"}, {std::nullopt, ChildOutput::Collect, ChildOutput::Drop});
  EXPECT_NE(german.out.find("Drucker Thermal_Bar ist inaktiv."), std::string::npos) << german.out;

  EXPECT_EQ(listCUPSQueues(), (std::vector<std::string>{"Office", "Thermal_Bar"}));
  EXPECT_EQ(defaultPrinter(), "Office");
  Result<std::string> q = Printer{}.Resolve();
  ASSERT_TRUE(q.ok()) << q.error().text();
  EXPECT_EQ(*q, "Thermal_Bar");
}

// macOS's lpstat reads LANG only when SOFTWARE is set; the macOS environment sets it.
TEST(LpstatLocale, MacOSLpstatAnswersInEnglishOnlyWithSoftware) {
  TempDir dir;
  writeFile(dir.path() / "lpstat", germanDeskLpstat(Os::MacOS), 0755);
  EnvGuard path("PATH", dir.str() + ":/usr/bin:/bin");
  EnvGuard software("SOFTWARE", std::nullopt);
  EnvGuard lang("LANG", "de_DE.UTF-8");
  struct Case {
    Os os;
    const char* line;
  } cases[] = {{Os::MacOS, "printer Thermal_Bar is idle."}, {Os::Other, "Drucker Thermal_Bar ist inaktiv."}};
  for (const Case& c : cases) {
    ChildOutcome r = runChild("lpstat", {"-p"},
                              {std::nullopt, ChildOutput::Collect, ChildOutput::Drop,
                               lpstatEnvironment(currentEnvironment(), c.os)});
    ASSERT_TRUE(r.status.ok());
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  }
}
