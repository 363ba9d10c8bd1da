// Memory and speed figures of the agent. Runs the agent's benchmark build
// (the same program with an adjustable poll period) against a backend on
// 127.0.0.1 and a stub `lp`, which is this program called by that name, reads
// the agent's memory and CPU from /proc, and prints one line per figure.
//
//   tarnwick-bench [--quick] [--sizes=1,16,64] [--idle-cycles=60]
//                  [--period-ms=200] [--escaped] [--gzip] [--agent=PATH]
//                  [--page-jobs=10000] [--page-only] [--render-only] [--backend-only]
//                  [--dev-backend=PATH]
//
// Each job size runs in a fresh agent; with several sizes they then run again
// in one agent from the largest down, where memory kept from a larger job
// would show. --quick runs a 1 MiB job, 5 idle cycles and the page at 1,000
// jobs, as a smoke check. --escaped sends every "/" of the payloads as "\/",
// as some JSON writers do; --gzip sends the jobs compressed, so that their
// length is not known ahead. The exit status is 1 when a job does not reach
// `lp` byte for byte or is not reported done, or the agent does not run its
// cycles. Last come the USB stage's figures, from tarnwick-usb-bench, beside
// this program. --page-jobs=N measures the dev backend's page in headless
// Chromium at N jobs (10,000; 0 skips it), and --page-only measures nothing
// else; it fails only when the page is broken. Then come the dev backend's
// figures against a hostile local process (memory per request shape, answers
// while slow senders hold connections, pairing guesses judged); --backend-only
// measures nothing else, and --dev-backend=PATH measures another build of it.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base64.hpp"
#include "bench_util.hpp"
#include "child.hpp"
#include "config.hpp"
#include "job.hpp"
#include "backend_bench.hpp"
#include "page_bench.hpp"
#include "render_bench.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "text.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "bench-token";
constexpr const char* kQueue = "bench";

uint64_t nowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

double mb(double bytes) { return bytes / 1e6; }

std::string readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeWhole(const fs::path& p, std::string_view content, fs::perms mode = fs::perms(0644)) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  fs::permissions(p, mode);
}

// ---------------------------------------------------------------------------
// The stub `lp`: reads its standard input to the end, compares it with the
// expected bytes of this job (BENCH_LP_EXPECT.N for the N-th run, from 0), and
// adds a line to BENCH_LP_REPORT with what it saw and when.

std::vector<std::string> reportLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

int runStubLp() {
  uint64_t start = nowNs();
  const char* expectBase = std::getenv("BENCH_LP_EXPECT");
  const char* reportPath = std::getenv("BENCH_LP_REPORT");
  if (!expectBase || !reportPath) {
    std::fputs("lp stub: BENCH_LP_EXPECT and BENCH_LP_REPORT must be set\n", stderr);
    return 2;
  }
  std::string expectPath = std::string(expectBase) + "." + std::to_string(reportLines(reportPath).size());
  std::FILE* expect = std::fopen(expectPath.c_str(), "rb");
  bool same = expect != nullptr;
  std::vector<char> in(1 << 20), want(1 << 20);
  uint64_t bytes = 0, first = 0;
  for (;;) {
    ssize_t n = ::read(0, in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (bytes == 0) first = nowNs();
    if (same) {
      size_t got = std::fread(want.data(), 1, static_cast<size_t>(n), expect);
      same = got == static_cast<size_t>(n) && std::memcmp(in.data(), want.data(), got) == 0;
    }
    bytes += static_cast<uint64_t>(n);
  }
  uint64_t eof = nowNs();
  if (same && std::fgetc(expect) != EOF) same = false;  // fewer bytes than expected
  if (expect) std::fclose(expect);
  std::FILE* report = std::fopen(reportPath, "a");
  if (report) {
    std::fprintf(report, "%llu %d %llu %llu %llu\n", static_cast<unsigned long long>(bytes), same ? 1 : 0,
                 static_cast<unsigned long long>(start), static_cast<unsigned long long>(first),
                 static_cast<unsigned long long>(eof));
    std::fclose(report);
  }
  if (!same) std::fputs("lp stub: the bytes differ from the job's\n", stderr);
  return same ? 0 : 1;
}

struct LpReport {
  uint64_t bytes = 0;
  bool same = false;
  uint64_t startNs = 0, firstNs = 0, eofNs = 0;
};

std::vector<LpReport> readLpReports(const fs::path& p) {
  std::vector<LpReport> reports;
  for (const std::string& l : reportLines(p.string())) {
    std::istringstream in(l);
    LpReport r;
    int same = 0;
    if (!(in >> r.bytes >> same >> r.startNs >> r.firstNs >> r.eofNs)) break;
    r.same = same == 1;
    reports.push_back(r);
  }
  return reports;
}

// ---------------------------------------------------------------------------
// What /proc tells of the agent.

// Private dirty memory in kB, from smaps_rollup or else summed over smaps.
long privateDirtyKB(pid_t pid) {
  for (const char* file : {"/smaps_rollup", "/smaps"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + file);
    if (!in) continue;
    long total = 0;
    bool seen = false;
    std::string name;
    std::string rest;
    while (in >> name) {
      if (name == "Private_Dirty:") {
        long v = 0;
        in >> v;
        total += v;
        seen = true;
      }
      std::getline(in, rest);
    }
    if (seen) return total;
  }
  return -1;
}

// CPU time of the agent's main thread in nanoseconds.
uint64_t cpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  in >> ns;
  return ns;
}

struct Sample {
  long rssKB = -1, hwmKB = -1, dirtyKB = -1, threads = -1;
  uint64_t cpuNs = 0;
};

Sample sample(pid_t pid) {
  return {statusValue(pid, "VmRSS"), statusValue(pid, "VmHWM"), privateDirtyKB(pid), statusValue(pid, "Threads"),
          cpuNs(pid)};
}

// ---------------------------------------------------------------------------
// The backend: answers each claim with 204, or with the job given for its
// number (from 1), and takes reports. A hook runs in each claim's handler
// before the answer, while the agent waits for it.

class Backend {
 public:
  using Jobs = std::map<int, std::shared_ptr<const std::string>>;

  // With `gzip` the jobs are sent as they are given, with Content-Encoding: gzip.
  explicit Backend(std::function<void(int)> onClaim, Jobs jobs = {}, bool gzip = false)
      : onClaim_(std::move(onClaim)), jobs_(std::move(jobs)), gzip_(gzip) {
    server_.http().Get("/api/print-agent/jobs", [this](const httplib::Request&, httplib::Response& res) {
      int n;
      {
        std::lock_guard lock(mu_);
        n = ++claims_;
      }
      onClaim_(n);
      if (auto job = jobs_.find(n); job != jobs_.end()) {
        serveJob(res, job->second);
      } else {
        res.status = 204;
      }
      cv_.notify_all();
    });
    server_.http().Patch(R"(/api/print-agent/jobs/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        reports_.push_back(req.body);
        reportNs_.push_back(nowNs());
      }
      res.status = 204;
      cv_.notify_all();
    });
    server_.start();
  }

  std::string url() const { return server_.url(); }
  size_t connections() const { return server_.connections(); }
  int claims() const {
    std::lock_guard lock(mu_);
    return claims_;
  }
  std::vector<std::string> reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // When the last byte of each job went out, and when each report came in.
  std::vector<uint64_t> lastByteNs() const {
    std::lock_guard lock(mu_);
    return lastByteNs_;
  }
  std::vector<uint64_t> reportNs() const {
    std::lock_guard lock(mu_);
    return reportNs_;
  }

  // Waits until `n` claims have come in; false when `limit` passes first.
  bool waitForClaims(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return claims_ >= n; });
  }

  void stop() { server_.stop(); }

 private:
  // The job with its length, written in pieces, noting when the last one is out.
  void serveJob(httplib::Response& res, std::shared_ptr<const std::string> job) {
    res.status = 200;
    if (gzip_) res.set_header("Content-Encoding", "gzip");
    // With a charset the type is not one the server compresses, like a plain JSON API.
    res.set_content_provider(job->size(), "application/json; charset=utf-8",
                             [this, job](size_t offset, size_t length, httplib::DataSink& sink) {
                               size_t n = std::min<size_t>(length, 1 << 20);
                               if (!sink.write(job->data() + offset, n)) return false;
                               if (offset + n == job->size()) {
                                 std::lock_guard lock(mu_);
                                 lastByteNs_.push_back(nowNs());
                               }
                               return true;
                             });
  }

  std::function<void(int)> onClaim_;
  const Jobs jobs_;
  const bool gzip_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int claims_ = 0;
  std::vector<std::string> reports_;
  std::vector<uint64_t> lastByteNs_;
  std::vector<uint64_t> reportNs_;
  LocalServer server_;  // last: stopped before the rest goes
};

// ---------------------------------------------------------------------------
// The agent process, in a home of its own with a paired configuration and the
// stub `lp` first on PATH.

class Agent {
 public:
  Agent(const std::string& program, const fs::path& dir, const std::string& backend, int periodMs,
        const std::map<std::string, std::string>& extraEnv)
      : dir_(dir) {
    fs::path home = dir / "home";
    fs::path configFile = *configFileFor(home.string(), "");
    fs::path bin = dir / "bin";
    fs::create_directories(configFile.parent_path());
    fs::create_directories(bin);
    writeWhole(configFile,
               "{\n  \"agentToken\": \"" + std::string(kToken) + "\",\n  \"backend\": \"" + backend +
                   "\",\n  \"printerName\": \"" + kQueue + "\"\n}",
               fs::perms(0600));
    std::error_code ec;
    fs::create_symlink(fs::read_symlink("/proc/self/exe", ec), bin / "lp", ec);

    std::map<std::string, std::string> env = {{"HOME", home.string()},
                                              {"PATH", bin.string() + ":/usr/bin:/bin"},
                                              {"TZ", "UTC"},
                                              {"TARNWICK_BENCH_POLL_MS", std::to_string(periodMs)}};
    env.insert(extraEnv.begin(), extraEnv.end());
    StartOptions options;
    options.environment.emplace();
    for (const auto& [k, v] : env) options.environment->push_back(k + "=" + v);
    options.stdoutFile = (dir / "agent.out").string();
    options.stderrFile = (dir / "agent.err").string();
    Result<ChildProcess> child = startChild(program, {}, options);
    if (child) child_ = std::move(*child);
  }

  ~Agent() { stop(); }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The agent's process id; -1 when it did not start or has ended.
  pid_t pid() const { return child_.pid(); }
  std::string log() const { return readWhole(dir_ / "agent.err"); }

  // Ends the agent with SIGTERM (SIGKILL when it does not end within 10 s).
  void stop() {
    if (child_.pid() < 0) return;
    (void)child_.sendSignal(SIGTERM);
    auto until = Clock::now() + 10s;
    while (!child_.tryWait()) {
      if (Clock::now() > until) {
        (void)child_.sendSignal(SIGKILL);
        (void)child_.wait();
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  fs::path dir_;
  ChildProcess child_;
};

// ---------------------------------------------------------------------------

struct Options {
  std::vector<double> sizesMiB = {1, 16, 64};
  int idleCycles = 60;
  int periodMs = 200;
  bool escaped = false;
  bool gzip = false;
  std::string agent = BENCH_AGENT;
  std::string devBackend = BENCH_DEV_BACKEND;
  int pageJobs = 10000;  // the dev backend's page at this many jobs; 0 skips it
  bool pageOnly = false;
  bool backendOnly = false;
  bool renderOnly = false;  // --render-only: the receipt renderer's figures alone
};

std::string randomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = rng();
    std::memcpy(bytes.data() + i, &v, std::min<size_t>(8, size - i));
  }
  return bytes;
}

// `text` compressed with gzip; empty when the server library has no zlib.
std::string gzipped(const std::string& text) {
  std::string out;
#ifdef CPPHTTPLIB_ZLIB_SUPPORT
  httplib::detail::gzip_compressor compressor;
  compressor.compress(text.data(), text.size(), true, [&](const char* data, size_t n) {
    out.append(data, n);
    return true;
  });
#else
  (void)text;
#endif
  return out;
}

// A job body as a backend sends it, the payload with "\/" for "/" when `escaped`.
std::string jobBody(const std::string& id, const std::string& payload, bool escaped) {
  std::string body = R"({"id":")" + id + R"(","format":"escpos","rebateRef":"R-1001","escposBase64":")";
  body.reserve(body.size() + payload.size() * (escaped ? 102 : 100) / 100 + 64);
  for (char c : payload) {
    if (c == '/' && escaped) body += '\\';
    body += c;
  }
  body += R"(","createdAt":"2026-04-20T05:18:54Z"})";
  return body;
}

std::string sizeName(double mib) {
  return mib == static_cast<long>(mib) ? format("%ld MiB", static_cast<long>(mib)) : format("%g MiB", mib);
}

// The claim that gets job k (from 0): three idle cycles come before the first
// job, and two after each, to settle on and to measure.
int jobClaim(size_t k) { return 4 + 3 * static_cast<int>(k); }

// Jobs of the given sizes through one fresh agent, in order: memory before,
// at each job's peak and after it, the stages, and whether each printed and
// was reported done.
bool benchJobs(const Options& o, const std::vector<double>& mibs, const std::string& prefix = "") {
  TempDir tmp;
  fs::path expected = tmp.path() / "expected";
  fs::path lpReport = tmp.path() / "lp.report";
  Backend::Jobs jobs;
  std::vector<size_t> bodySizes;
  std::vector<size_t> sizes;
  std::vector<std::string> names;
  for (size_t k = 0; k < mibs.size(); ++k) {
    auto size = static_cast<size_t>(mibs[k] * 1024 * 1024);
    std::string bytes = randomBytes(size, 20260420 + size + k);
    writeWhole(expected.string() + "." + std::to_string(k), bytes);
    std::string body = jobBody("bench-" + std::to_string(k), encodeBase64(bytes), o.escaped);
    bodySizes.push_back(body.size());
    jobs[jobClaim(k)] = std::make_shared<const std::string>(o.gzip ? gzipped(body) : std::move(body));
    sizes.push_back(size);
    names.push_back(prefix + "job " + sizeName(mibs[k]) + (k > 0 ? " after " + sizeName(mibs[k - 1]) : std::string()));
  }
  const int lastClaim = jobClaim(mibs.size() - 1) + 2;

  std::mutex mu;
  std::map<int, Sample> samples;
  std::atomic<pid_t> pid{-1};
  Backend backend(
      [&](int n) {
        if (pid <= 0 || n < jobClaim(0) - 1 || (n - jobClaim(0)) % 3 == 0) return;
        Sample s = sample(pid);
        // The next job's peak counts from here.
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
        std::lock_guard lock(mu);
        samples[n] = s;
      },
      jobs, o.gzip);
  Agent agent(o.agent, tmp.path(), backend.url(), o.periodMs,
              {{"BENCH_LP_EXPECT", expected.string()}, {"BENCH_LP_REPORT", lpReport.string()}});
  pid = agent.pid();
  if (agent.pid() <= 0) {
    line(names[0] + ": FAILED: the agent " + o.agent + " did not start");
    return false;
  }
  double totalMiB = 0;
  for (double mib : mibs) totalMiB += mib;
  bool ran = backend.waitForClaims(lastClaim, std::chrono::milliseconds(30000 + 3 * lastClaim * o.periodMs) +
                                                  std::chrono::milliseconds(static_cast<long>(2000 * totalMiB)));
  agent.stop();
  pid = -1;
  backend.stop();
  std::vector<std::string> reports = backend.reports();
  std::vector<LpReport> lp = readLpReports(lpReport);
  std::vector<uint64_t> lastBytes = backend.lastByteNs();
  std::vector<uint64_t> reportTimes = backend.reportNs();

  bool ok = true;
  const Sample& idle = samples[jobClaim(0) - 1];
  for (size_t k = 0; k < mibs.size(); ++k) {
    const std::string& name = names[k];
    std::string failure;
    if (!ran) failure = "the agent did not run the cycles around the jobs";
    else if (lp.size() <= k) failure = "lp did not run";
    else if (!lp[k].same || lp[k].bytes != sizes[k])
      failure = format("lp got %llu bytes, not the job's %zu", static_cast<unsigned long long>(lp[k].bytes), sizes[k]);
    else if (reports.size() <= k || reports[k] != R"({"status":"done"})")
      failure = "the job was not reported done: " + (reports.size() <= k ? std::string("no report") : reports[k]);
    if (!failure.empty()) {
      line(name + ": FAILED: " + failure);
      std::fputs(("agent log:\n" + agent.log()).c_str(), stderr);
      ok = false;
      break;
    }
    const Sample& after = samples[jobClaim(k) + 1];
    const Sample& later = samples[jobClaim(k) + 2];
    double bodyBytes = static_cast<double>(bodySizes[k]);
    double peak = after.hwmKB * 1024.0;
    std::string wire = o.gzip ? format(" (%.1f MB gzipped)", mb(static_cast<double>(jobs[jobClaim(k)]->size()))) : "";
    line(format("%s: body %.1f MB%s; peak (VmHWM) %.1f MB = %.2f x body", name.c_str(), mb(bodyBytes), wire.c_str(),
                mb(peak), peak / bodyBytes));
    line(format("%s: RSS idle %.1f MB; at the first idle cycle after %.1f MB (%+.1f MB); at the second %.1f MB",
                name.c_str(), mb(idle.rssKB * 1024.0), mb(after.rssKB * 1024.0),
                mb((after.rssKB - idle.rssKB) * 1024.0), mb(later.rssKB * 1024.0)));
    line(format("%s: private dirty idle %.1f MB; at the first idle cycle after %.1f MB", name.c_str(),
                mb(idle.dirtyKB * 1024.0), mb(after.dirtyKB * 1024.0)));
    if (lastBytes.size() > k && reportTimes.size() > k) {
      uint64_t t0 = lastBytes[k];
      auto ms = [&](uint64_t t) { return (static_cast<double>(t) - static_cast<double>(t0)) / 1e6; };
      line(format("%s: from the claim's last byte: lp started +%.1f ms; lp's first byte +%.1f ms; "
                  "lp's input closed +%.1f ms; report received +%.1f ms",
                  name.c_str(), ms(lp[k].startNs), ms(lp[k].firstNs), ms(lp[k].eofNs), ms(reportTimes[k])));
    }
    line(format("%s: reached lp byte for byte (%zu bytes) and was reported done", name.c_str(), sizes[k]));
  }
  return ok;
}

// The CPU time of this thread in milliseconds: unlike the wall clock, not
// stretched when other work shares the machine.
double threadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs `f` `runs` times (after `prepare`, which is not timed) and gives the
// median of its CPU time in milliseconds.
double medianMs(int runs, const std::function<void()>& prepare, const std::function<void()>& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    prepare();
    double t0 = threadCpuMs();
    f();
    times.push_back(threadCpuMs() - t0);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Parse and decode throughput in this process, on the agent's own code, in CPU time.
bool benchParse(const Options& o, bool quick) {
  std::string payload = encodeBase64(randomBytes(64 * 1024, 1));
  std::string small = jobBody("parse", payload, o.escaped);
  std::string copy;
  bool ok = true;
  int runs = quick ? 51 : 401;
  double general = medianMs(runs, [] {}, [&] { ok = parseJob(small).ok() && ok; });
  double fast = medianMs(runs, [&] { copy = small; }, [&] { ok = readJob(copy).ok() && ok; });
  double kb = static_cast<double>(small.size()) / 1e3;
  line(format("parse %.1f KB job body: record reader %.3f ms (%.0f MB/s); job reader %.3f ms (%.0f MB/s); %.1fx faster",
              kb, general, kb / general, fast, kb / fast, general / fast));

  double mib = *std::max_element(o.sizesMiB.begin(), o.sizesMiB.end());
  auto size = static_cast<size_t>(mib * 1024 * 1024);
  std::string big = jobBody("parse", encodeBase64(randomBytes(size, 2)), o.escaped);
  double bigMB = mb(static_cast<double>(big.size()));
  int bigRuns = quick ? 3 : 5;
  // What a run made is freed before the next, outside the timing.
  Result<Job> job = Error("not read");
  general = medianMs(bigRuns, [&] { job = Error("not read"); }, [&] { job = parseJob(big); });
  ok = ok && job.ok();
  auto fresh = [&] {
    job = Error("not read");
    copy = big;
  };
  fast = medianMs(bigRuns, fresh, [&] { job = readJob(copy); });
  if (!job) return false;
  line(format("parse %.1f MB job body: record reader %.1f ms (%.0f MB/s); job reader %.1f ms (%.0f MB/s)", bigMB,
              general, bigMB / general * 1e3, fast, bigMB / fast * 1e3));

  std::string text = job->EscposBase64;
  double textMB = mb(static_cast<double>(text.size()));
  Result<std::string> bytes = Error("not decoded");
  double intoNew = medianMs(bigRuns, [&] { bytes = Error("not decoded"); }, [&] { bytes = decodeBase64(text); });
  ok = ok && bytes.ok();
  auto freshText = [&] {
    bytes = Error("not decoded");
    copy = text;
  };
  double inPlace = medianMs(bigRuns, freshText, [&] { bytes = decodeBase64InPlace(std::move(copy)); });
  ok = ok && bytes.ok() && bytes->size() == size;
  line(format("decode %s payload (%.1f MB of base64): into a new string %.1f ms (%.0f MB/s); in place %.1f ms (%.0f MB/s)",
              sizeName(mib).c_str(), textMB, intoNew, textMB / intoNew * 1e3, inPlace, textMB / inPlace * 1e3));
  if (!ok) line("parse: FAILED: a reader or decoder gave an error");
  return ok;
}

// The CPU time, user and system, of this process's children that have ended,
// in milliseconds.
double childrenCpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// CPU of one `curl` run of the claim, in milliseconds; -1 without curl.
double curlCpuMs(const std::string& url, int runs) {
  std::string auth = std::string("Authorization: Bearer ") + kToken;
  std::vector<std::string> args = {"-s", "-o", "/dev/null", "--noproxy", "*", "-H", auth, url};
  double total = 0;
  for (int i = 0; i < runs; ++i) {
    double before = childrenCpuMs();
    if (!runChild("curl", args).status.ok()) return -1;
    total += childrenCpuMs() - before;
  }
  return total / runs;
}

// A fresh agent without jobs: memory, CPU, threads and connections per idle cycle.
bool benchIdle(const Options& o) {
  TempDir tmp;
  const int first = 3;
  const int last = first + o.idleCycles;
  std::mutex mu;
  std::map<int, Sample> samples;
  long maxThreads = 0;
  std::atomic<pid_t> pid{-1};
  Backend backend([&](int n) {
    if (pid <= 0) return;
    Sample s = sample(pid);
    std::lock_guard lock(mu);
    maxThreads = std::max(maxThreads, s.threads);
    if (n == first || n == last) samples[n] = s;
  });
  Agent agent(o.agent, tmp.path(), backend.url(), o.periodMs, {});
  pid = agent.pid();
  bool ran = agent.pid() > 0 && backend.waitForClaims(last, std::chrono::milliseconds((last + 10) * o.periodMs) + 20s);
  agent.stop();
  pid = -1;
  size_t connections = backend.connections();
  int requests = backend.claims();
  // curl's claims come after the agent's end, so that they are not counted with it.
  double curlMs = ran ? curlCpuMs(backend.url() + "/api/print-agent/jobs", 5) : -1;
  backend.stop();
  if (!ran) {
    line("idle: FAILED: the agent did not run its cycles");
    std::fputs(("agent log:\n" + agent.log()).c_str(), stderr);
    return false;
  }
  const Sample& a = samples[first];
  const Sample& b = samples[last];
  line(format("idle: private dirty %.2f MB at cycle %d, %.2f MB at cycle %d (%+ld kB over %d cycles)",
              mb(a.dirtyKB * 1024.0), first, mb(b.dirtyKB * 1024.0), last, b.dirtyKB - a.dirtyKB, o.idleCycles));
  line(format("idle: RSS %.1f MB at cycle %d, %.1f MB at cycle %d", mb(a.rssKB * 1024.0), first,
              mb(b.rssKB * 1024.0), last));
  double cpuMs = static_cast<double>(b.cpuNs - a.cpuNs) / 1e6 / o.idleCycles;
  line(format("idle: CPU %.2f ms per cycle", cpuMs) +
       (curlMs > 0 ? format(" (one curl run of the claim: %.1f ms, %.3fx)", curlMs, cpuMs / curlMs) : std::string()));
  line(format("idle: %ld thread%s; %zu TCP connection%s over %d requests", maxThreads, maxThreads == 1 ? "" : "s",
              connections, connections == 1 ? "" : "s", requests));
  return true;
}

// The USB stage's cost per job, from tarnwick-usb-bench, whose lines are
// passed on; a system where umockdev cannot run is no failure.
bool benchUsb(bool quick) {
#ifdef BENCH_USB
  ChildOutcome r = runChild(BENCH_USB, {quick ? "20" : "200"},
                            ChildOptions{std::nullopt, ChildOutput::Collect, ChildOutput::Collect});
  std::fputs(r.out.c_str(), stdout);
  if (r.status.ok()) return true;
  if (r.status.error().text() == "exit status 77") {
    line("usb: not measured: " + std::string(trimSpace(r.err)));
    return true;
  }
  line("usb: FAILED: " + r.status.error().text());
  std::fputs(r.err.c_str(), stderr);
  return false;
#else
  (void)quick;
  line("usb: not measured: built without umockdev");
  return true;
#endif
}

bool parseOptions(int argc, char** argv, Options& o, bool& quick) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      std::string prefix = std::string(name) + "=";
      if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
      return std::nullopt;
    };
    if (a == "--quick") {
      quick = true;
      o.sizesMiB = {1};
      o.idleCycles = 5;
      o.periodMs = 100;
      o.pageJobs = 1000;
    } else if (a == "--escaped") {
      o.escaped = true;
    } else if (a == "--gzip") {
      o.gzip = true;
      if (gzipped("x").empty()) return false;  // no zlib in the server library
    } else if (auto v = value("--sizes")) {
      o.sizesMiB.clear();
      std::stringstream ss(*v);
      std::string item;
      while (std::getline(ss, item, ',')) {
        double mib = std::strtod(item.c_str(), nullptr);
        if (mib <= 0) return false;
        o.sizesMiB.push_back(mib);
      }
      if (o.sizesMiB.empty()) return false;
    } else if (auto v = value("--idle-cycles")) {
      o.idleCycles = std::atoi(v->c_str());
      if (o.idleCycles < 1) return false;
    } else if (auto v = value("--period-ms")) {
      o.periodMs = std::atoi(v->c_str());
      if (o.periodMs < 1) return false;
    } else if (auto v = value("--agent")) {
      o.agent = *v;
    } else if (auto v = value("--dev-backend")) {
      o.devBackend = *v;
    } else if (auto v = value("--page-jobs")) {
      o.pageJobs = std::atoi(v->c_str());
      if (o.pageJobs < 0) return false;
    } else if (a == "--page-only") {
      o.pageOnly = true;
    } else if (a == "--backend-only") {
      o.backendOnly = true;
    } else if (a == "--render-only") {
      o.renderOnly = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && fs::path(argv[0]).filename() == "lp") return runStubLp();
  Options o;
  bool quick = false;
  if (!parseOptions(argc, argv, o, quick)) {
    std::fprintf(stderr,
                 "usage: %s [--quick] [--sizes=MiB,...] [--idle-cycles=N] [--period-ms=N] [--escaped] [--gzip] "
                 "[--agent=PATH] [--page-jobs=N] [--page-only] [--render-only] [--backend-only] [--dev-backend=PATH]\n",
                 argc > 0 ? argv[0] : "tarnwick-bench");
    return 2;
  }
  if (!fs::exists("/proc/self/status")) {
    std::fputs("tarnwick-bench reads the agent's figures from /proc, which this system lacks\n", stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  bool ok = true;
  if (o.pageJobs > 0 && !o.backendOnly) ok = benchPage({o.pageJobs, quick, o.devBackend});
  if (o.pageOnly) return ok ? 0 : 1;
  if (o.renderOnly) return benchRender(quick) ? 0 : 1;
  ok = benchBackend({quick, o.devBackend}) && ok;
  if (o.backendOnly) return ok ? 0 : 1;
  // Each size in a fresh agent, then all in one agent from the largest down,
  // where an allocator that keeps what a large job took would show.
  for (double mib : o.sizesMiB) ok = benchJobs(o, {mib}) && ok;
  if (o.sizesMiB.size() > 1) {
    std::vector<double> down = o.sizesMiB;
    std::sort(down.rbegin(), down.rend());
    ok = benchJobs(o, down, "one agent: ") && ok;
  }
  ok = benchParse(o, quick) && ok;
  ok = benchRender(quick) && ok;
  ok = benchIdle(o) && ok;
  ok = benchUsb(quick) && ok;
  return ok ? 0 : 1;
}
