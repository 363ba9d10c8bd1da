#include "socket_printer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "test_util.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Sends bytes to the listener as a print host does: connect, write, close.
void sendJob(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

class SocketPrinterTest : public testing::Test {
 protected:
  void start() {
    Result<SocketPrinter> p = SocketPrinter::listen(0, tmp.path() / "out");
    ASSERT_TRUE(p.ok()) << p.error().text();
    printer.emplace(std::move(*p));
    thread = std::thread([this] {
      served = printer->serve(ctx, [this](const fs::path& file, std::string_view bytes) {
        std::lock_guard lock(mu);
        jobs.emplace_back(file.filename().string(), std::string(bytes));
        cv.notify_all();
      });
    });
  }
  void TearDown() override {
    ctx.cancel();
    if (thread.joinable()) thread.join();
    EXPECT_TRUE(served.ok()) << served.error().text();
  }
  bool waitForJobs(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return jobs.size() >= n; });
  }

  TempDir tmp;
  Context ctx;
  std::optional<SocketPrinter> printer;
  std::thread thread;
  Status served;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> jobs;
};

}  // namespace

TEST_F(SocketPrinterTest, KeepsEachConnectionAsOneJobFile) {
  fs::create_directories(tmp.path() / "out");
  writeFile(tmp.path() / "out/job-4.prn", "old");  // left by an earlier run
  start();
  const std::string big(300000, '\x1b');
  sendJob(printer->port(), "\x1b@first\n\x00\xff"s);
  sendJob(printer->port(), "");  // a probe of the port
  sendJob(printer->port(), big);
  ASSERT_TRUE(waitForJobs(2));
  EXPECT_EQ(jobs[0], std::make_pair("job-5.prn"s, "\x1b@first\n\x00\xff"s));
  EXPECT_EQ(jobs[1].first, "job-6.prn");
  EXPECT_EQ(readFile(tmp.path() / "out/job-5.prn"), "\x1b@first\n\x00\xff"s);
  EXPECT_EQ(readFile(tmp.path() / "out/job-6.prn"), big);
  EXPECT_FALSE(fs::exists(tmp.path() / "out/job-7.prn"));
}

TEST_F(SocketPrinterTest, StopsWhenTheContextEnds) {
  start();
  ctx.cancel();
  thread.join();
  EXPECT_TRUE(served.ok());
}
