// Helpers shared by the tests.
#pragma once

#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.hpp"

// A fresh temporary directory, removed on destruction unless the test failed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Collects the messages of the process log, without prefix and time stamp,
// while alive; the log's clock stands still meanwhile.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
  // True when some message contains `text`.
  bool has(std::string_view text) const;

 private:
  static constexpr std::time_t kWhen = 1776662334;
  mutable std::mutex m_;
  std::string stamp_;
  std::vector<std::string> lines_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& content, int mode = 0644);
// The permission bits of a file or directory.
int fileMode(const std::filesystem::path& p);

// Skips the running test with `reason`, which also goes, after the test's
// name, to the file that TARNWICK_SKIP_FILE names (scripts/test lists them).
// Call it from a test or its SetUp, then return.
void skipTest(const std::string& reason);

// Skips the running test for want of `what`, which the reason names. Under CI
// (CI=true), where every prerequisite is installed, fails it instead. Call it
// from a test or its SetUp, then return.
void missingPrerequisite(const std::string& what);

// A throwaway CA and a certificate for 127.0.0.1 signed by it, made with the
// openssl tool in `dir`: ca.pem, srv.pem and srv.key. False when that fails.
bool makeTestCertificates(const std::filesystem::path& dir);

// A gzip stream of `mebibytes` MiB of zero bytes (2 at the least), about a
// thousandth of that in size.
std::string gzipOfZeros(size_t mebibytes);

// A stand-in for lpstat on a German desk, as a shell script. It knows the
// queues Office and Thermal_Bar, Office being the default, and answers in
// German ("Drucker Thermal_Bar ist inaktiv.") unless the C locale is in force
// for it: on Os::Other as CUPS decides there (LC_ALL, else LC_MESSAGES, else
// LANG), on Os::MacOS as macOS's CUPS does (LANG when SOFTWARE is set, else
// the system's language, here German).
std::string germanDeskLpstat(Os os);
