#include "test_util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "log.hpp"

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "agent-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  if (info && info->result()->Failed()) {
    std::fprintf(stderr, "left for inspection: %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

LogCapture::LogCapture() {
  stamp_ = formatLogLine("", kWhen, "");
  stamp_.pop_back();
  processLogger().setClock([] { return kWhen; });
  processLogger().setSink([this](std::string_view line) {
    std::lock_guard lock(m_);
    std::string_view msg = line.substr(line.find(stamp_) + stamp_.size());
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    lines_.emplace_back(msg);
  });
}

LogCapture::~LogCapture() {
  processLogger().setSink(writeStderr);
  processLogger().setClock([] { return std::time(nullptr); });
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(m_);
  return lines_;
}

bool LogCapture::has(std::string_view text) const {
  for (const std::string& l : lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& content, int mode) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

int fileMode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return static_cast<int>(st.st_mode & 07777);
}

void skipTest(const std::string& reason) {
  if (const char* file = std::getenv("TARNWICK_SKIP_FILE"); file && *file) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "?";
    std::ofstream(file, std::ios::app) << name << ": " << reason << "\n";
  }
  GTEST_SKIP() << reason;
}

void missingPrerequisite(const std::string& what) {
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") FAIL() << "missing prerequisite: " << what << " (a failure under CI=true)";
  skipTest("missing prerequisite: " + what);
}

namespace {

// Runs openssl with `args`; false when it fails or is missing.
bool openssl(const std::string& args) {
  return std::system(("openssl " + args + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

bool makeTestCertificates(const std::filesystem::path& dir) {
  std::string d = dir.string() + "/";
  writeFile(d + "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  return openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=TestCA"
                 " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
                 " -keyout " + d + "ca.key -out " + d + "ca.pem") &&
         openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1"
                 " -keyout " + d + "srv.key -out " + d + "srv.csr") &&
         openssl("x509 -req -days 2 -in " + d + "srv.csr -CA " + d + "ca.pem -CAkey " + d +
                 "ca.key -CAcreateserial -extfile " + d + "ext.cnf -out " + d + "srv.pem");
}

std::string gzipOfZeros(size_t mebibytes) {
  const std::string zeros(1 << 20, '\0');
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // After a full flush each MiB compresses to the same bytes, so the stream is
  // one MiB compressed twice and the second copy repeated.
  auto compress = [&](size_t inBytes, int flush) {
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(inBytes);
    do {
      char buf[16384];
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    return out;
  };
  std::string out = compress(zeros.size(), Z_FULL_FLUSH);
  std::string block = compress(zeros.size(), Z_FULL_FLUSH);
  deflateEnd(&z);
  for (size_t i = 2; i < mebibytes; ++i) out += block;
  // An empty last block with fixed codes, then the CRC-32 and length of the whole.
  out += std::string("\x03\x00", 2);
  uLong crcMiB = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  uLong crc = crc32(0, nullptr, 0);
  const size_t blocks = std::max<size_t>(mebibytes, 2);
  for (size_t i = 0; i < blocks; ++i) crc = crc32_combine(crc, crcMiB, static_cast<z_off_t>(zeros.size()));
  uint32_t total = static_cast<uint32_t>(blocks << 20);
  for (uint32_t v : {static_cast<uint32_t>(crc), total})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string germanDeskLpstat(Os os) {
  std::string script = "#!/bin/sh\n";
  script += os == Os::MacOS ? "if [ -n \"${SOFTWARE+set}\" ]; then loc=$LANG; else loc=de_DE; fi\n"
                            : "loc=${LC_ALL:-${LC_MESSAGES:-$LANG}}\n";
  script +=
      "case $loc in\n"
      "  ''|C|C.*|POSIX)\n"
      "    case $1 in\n"
      "      -p) printf 'printer Office is idle.  enabled since Mon 20 Apr 2026\\n"
      "printer Thermal_Bar is idle.  enabled since Mon 20 Apr 2026\\n' ;;\n"
      "      -d) echo 'system default destination: Office' ;;\n"
      "    esac ;;\n"
      "  *)\n"
      "    case $1 in\n"
      "      -p) printf 'Drucker Office ist inaktiv.  aktiviert seit Mo 20 Apr 2026\\n"
      "Drucker Thermal_Bar ist inaktiv.  aktiviert seit Mo 20 Apr 2026\\n' ;;\n"
      "      -d) echo 'Standardziel des Systems: Office' ;;\n"
      "    esac ;;\n"
      "esac\n";
  return script;
}
