// One request's reading and writing on a connection, for the HTTP server: it
// reads first what the front already holds (the whole head, and perhaps more),
// then from the socket, each wait bounded, and the whole request within a deadline.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>

struct StreamTimes {
  std::chrono::milliseconds read{2000};    // the longest wait for the client's next bytes
  std::chrono::milliseconds write{5000};   // the longest wait for room to send
  std::chrono::milliseconds request{30000};  // the body read and the answer sent, all told
};

class ConnectionStream : public httplib::Stream {
 public:
  // Reads `buffered` first; on destruction leaves in it what the request did not take.
  ConnectionStream(int fd, std::string& buffered, StreamTimes times);
  ~ConnectionStream() override;
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  // The bytes the server has read so far.
  size_t taken() const { return taken_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Waits for `events` at most `most`, and not past the request's deadline.
  bool waitFor(short events, std::chrono::milliseconds most) const;

  int fd_;
  std::string& buffered_;
  size_t at_ = 0;  // the next byte of buffered_ to give
  size_t taken_ = 0;
  StreamTimes times_;
  Clock::time_point deadline_;
};
