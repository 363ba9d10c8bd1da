// The receipt renderer's figures: a typical receipt (about 2 KB, 80 mm, a
// logo, a barcode and a QR code) decoded, drawn and encoded as PNG, against a
// goal of 2 ms; the `render` command's start-up as a whole process, for each
// kind of stream, against 10 ms; and 16 MiB hostile streams, against 2.5 s and
// 100 MB each.

#include "render_bench.hpp"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "escpos_writer.hpp"
#include "receipt_render.hpp"
#include "sample_receipt.hpp"

namespace {

double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The instructions this thread runs, where the machine counts them (not in
// every virtual machine): a figure that load does not change.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  InstructionCounter(const InstructionCounter&) = delete;
  InstructionCounter& operator=(const InstructionCounter&) = delete;
  // The count so far, or -1 when there is no counter.
  double read() const {
    uint64_t n = 0;
    return fd_ >= 0 && ::read(fd_, &n, sizeof n) == sizeof n ? static_cast<double>(n) : -1;
  }

 private:
  int fd_ = -1;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The peak resident memory of this process in MB since the last reset.
double peakMb() {
  const long kb = statusValue(::getpid(), "VmHWM");
  return kb < 0 ? -1 : static_cast<double>(kb) / 1e3;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string typicalReceipt() {
  escpos::Writer w;
  std::string logo(12 * 96, '\0');
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) {
      double d = std::hypot(x - 47.5, y - 47.5);
      if ((d >= 41 && d <= 47) || (d < 41 && y > 40 && (x + y) % 9 < 4))
        logo[static_cast<size_t>(y * 12 + x / 8)] |= static_cast<char>(0x80 >> (x % 8));
    }
  w.initialize().align(escpos::Align::Center).raster(12, 96, logo);
  w.printMode(0x30).line("CORNER SHOP").printMode(0).line("12 Harbour Road").align(escpos::Align::Left);
  for (int i = 0; i < 18; ++i) {
    char item[64];
    std::snprintf(item, sizeof item, "%-28s%3d x %6.2f %7.2f", ("Item number " + std::to_string(i + 1)).c_str(),
                  i % 3 + 1, 1.25 * (i + 1), 1.25 * (i + 1) * (i % 3 + 1));
    w.line(item);
  }
  w.bold(true).line("TOTAL                                    213.75").bold(false);
  w.align(escpos::Align::Center).barcodeHeight(80).barcodeModule(2).hri(escpos::HriPosition::Below);
  w.barcode(73, "{B2026-12-16-0042");
  w.line().qr("https://example.com/r/2026-12-16-0042", 5, '1').line("Thank you!").feedAndCut(true, 0);
  return w.take();
}

// The hostile streams, each after its own fashion, made one at a time.
constexpr const char* kHostile[] = {"random commands", "text", "unknown commands", "characters piled up",
                                    "page mode text", "refused barcodes"};

std::string hostileStream(int kind, size_t size) {
  auto repeat = [size](const std::string& unit, std::string out = {}) {
    while (out.size() < size) out += unit;
    return out;
  };
  switch (kind) {
    case 0: {
      std::mt19937 rng(11);
      // Command bytes, NUL among them: the string is as long as the literal.
      static constexpr char kAlphabet[] = "\x1b\x1d\x1c\x10\x00\n\xff\x80@!dVkv(8*&DqLW$\\T\x0c\x18";
      const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
      std::string random(size, '\0');
      for (char& c : random) c = rng() % 2 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
      return random;
    }
    case 1: return std::string(size, 'W');
    case 2: return repeat("\x1b~");
    case 3: return repeat(std::string("\x1b$\x00\x00W", 5));
    case 4: return repeat("\x1d!\x77WWWW\n", "\x1bL\x1bW" + std::string("\x00\x00\x00\x00\xff\xff\xff\xff", 8));
    default: return repeat("\x1dw\x06\x1dkI\x30" + std::string(48, 'A'));
  }
}

double wallMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The median wall time of `tarnwick-dev-backend render [--model MODEL] FILE`
// as a whole process, its picture thrown away; a negative figure when it failed.
double renderCommandMs(const std::string& bytes, const char* model, int runs) {
  char path[] = "/tmp/tarnwick-render-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  std::vector<double> times;
  for (int i = 0; written && i < runs; ++i) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    std::string program = BENCH_DEV_BACKEND, modelValue = model ? model : "";
    std::vector<char*> argv = {program.data(), const_cast<char*>("render")};
    if (model) argv.insert(argv.end(), {const_cast<char*>("--model"), modelValue.data()});
    argv.insert(argv.end(), {path, nullptr});
    double t0 = wallMs();
    pid_t pid = 0;
    int status = -1;
    bool ok = posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ) == 0 &&
              waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    times.push_back(ok ? wallMs() - t0 : -1);
    posix_spawn_file_actions_destroy(&files);
  }
  unlink(path);
  if (times.empty() || *std::min_element(times.begin(), times.end()) < 0) return -1;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A stream of each kind whose start-up differs: what it loads on first need
// (a double-byte set, a code table, a Debian font, a symbol encoder).
struct StartupStream {
  const char* kind;
  std::string bytes;
  const char* model = nullptr;  // --model, when the stream needs one
};

std::vector<StartupStream> startupStreams(const std::string& typical) {
  std::string katakana = "\x1bt\x01";  // the whole table: some of its graphics and kanji from four fonts
  for (int b = 0x80; b <= 0xFF; ++b) katakana += static_cast<char>(b);
  escpos::Writer symbols;
  symbols.qr("https://example.com/r/2026-12-16-0042", 4).line();
  symbols.function(escpos::GS, 'k', "0P0PDF417 12 Harbour Road").function(escpos::GS, 'k', "0Q0").line();
  symbols.barcode(69, "CODE39").barcode(73, "{B2026-12-16").line();
  return {
      {"one line of ASCII", "Hello\n"},
      {"the typical receipt", typical},
      {"the sample receipt", sampleReceipt(SampleReceipt{.date = "2026-04-20 05:18"})},
      {"GB2312 text (simplified-chinese)", "\x1c&\xCA\xC0\xBD\xE7\n"},
      {"Shift-JIS text (japanese)", "\x1c&\x90\xA2\x8A\x45\n", "japanese"},
      {"Big5 text (traditional-chinese)", "\x1c&\xA5\x40\xAC\xC9\n", "traditional-chinese"},
      {"KS X 1001 text (korean)", "\x1c&\xBC\xBC\xB0\xE8\n", "korean"},
      {"Thai with marks (ESC t 21)", "\x1bt\x15\xCA\xC7\xD1\xCA\xB4\xD5\xA4\xC3\xD1\xBA\n"},
      {"PC864 Arabic (a Debian font)", "\x1bt\x25\xC1\xC2\xC3\xC4\n"},
      {"the Katakana table whole", katakana + "\n"},
      {"QR, PDF417, CODE39, CODE128", symbols.take()},
  };
}

}  // namespace

bool benchRender(bool quick) {
  bool ok = true;
  std::string receipt = typicalReceipt();
  int runs = quick ? 21 : 201;
  std::vector<double> cpu, pngOnly, instructions;
  size_t pngBytes = 0;
  const InstructionCounter counter;
  for (int i = 0; i < runs; ++i) {
    const double n0 = counter.read(), t0 = cpuMs();
    ReceiptPicture p = renderReceipt(receipt);
    double t1 = cpuMs();
    Result<std::string> png = receiptPng(p);
    double t2 = cpuMs();
    const double n1 = counter.read();
    ok = ok && png.ok() && p.notes.empty();
    if (png.ok()) pngBytes = png->size();
    cpu.push_back(t2 - t0);
    pngOnly.push_back(t2 - t1);
    instructions.push_back(n1 - n0);
  }
  // The median, and the least of all runs: what a quiet machine takes.
  char counted[64] = "";
  if (counter.read() >= 0) std::snprintf(counted, sizeof counted, ", %.1f M instructions", median(instructions) / 1e6);
  std::printf("render a %.1f KB receipt (80 mm, logo, barcode, QR code) to a %.1f KB PNG: %.2f ms CPU, at least "
              "%.2f (of which PNG %.2f ms, at least %.2f)%s; goal 2 ms\n",
              static_cast<double>(receipt.size()) / 1e3, static_cast<double>(pngBytes) / 1e3, median(cpu), least(cpu),
              median(pngOnly), least(pngOnly), counted);

  // The command's start-up, a whole process that reads a stream and writes its
  // PNG, for each kind of stream.
  const int processes = quick ? 11 : 41;
  for (const StartupStream& stream : startupStreams(receipt)) {
    const double ms = renderCommandMs(stream.bytes, stream.model, processes);
    std::printf("render command: start-up with %s %.1f ms wall (goal 10 ms)\n", stream.kind, ms);
    ok = ok && ms >= 0;
  }

  size_t size = quick ? size_t{1} << 20 : size_t{16} << 20;
  for (int kind = 0; kind < static_cast<int>(std::size(kHostile)); ++kind) {
    std::string bytes = hostileStream(kind, size);
    resetPeak();
    double before = peakMb();
    double t0 = cpuMs();
    ReceiptPicture p = renderReceipt(bytes);
    Result<std::string> png = receiptPng(p);
    double t1 = cpuMs();
    ok = ok && png.ok();
    std::printf("render %zu MiB of %s: %.0f ms CPU, %.0f MB of memory above the stream's (goal 2500 ms, 100 MB), "
                "picture %dx%d\n",
                size >> 20, kHostile[kind], t1 - t0, peakMb() - before, p.width, p.height);
  }
  std::fflush(stdout);
  if (!ok) std::puts("render: FAILED: a picture was not made");
  return ok;
}
