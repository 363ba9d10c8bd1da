// A stand-in for a network receipt printer: an AppSocket (raw TCP, as on port
// 9100) listener on 127.0.0.1 that keeps each connection's bytes as one job file.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "ctx.hpp"
#include "errors.hpp"
#include "fd.hpp"

class SocketPrinter {
 public:
  // Called with the file and the bytes of each job once its connection has closed.
  using OnJob = std::function<void(const std::filesystem::path&, std::string_view)>;

  // Listens on 127.0.0.1 at `port` (0: a free port); jobs go into `dir` as
  // job-1.prn, job-2.prn, ... after any files already there.
  [[nodiscard]] static Result<SocketPrinter> listen(int port, std::filesystem::path dir);

  int port() const { return port_; }

  // Takes one connection at a time, as a printer does, reading it to its end,
  // until `ctx` ends. A connection that is cut off still leaves its bytes;
  // one that brings no bytes at all leaves no file.
  [[nodiscard]] Status serve(const Context& ctx, const OnJob& onJob);

 private:
  SocketPrinter(Fd listener, int port, std::filesystem::path dir)
      : listener_(std::move(listener)), port_(port), dir_(std::move(dir)) {}

  Result<std::string> receive(const Context& ctx, const Fd& conn);
  Result<std::filesystem::path> store(std::string_view bytes);

  Fd listener_;
  int port_ = 0;
  std::filesystem::path dir_;
  int next_ = 1;
};
