// tarnwick-dev-backend: runs the commands that need no server (render, sample,
// preview) itself, and hands every other command, `serve` among them, to the
// program beside it, tarnwick-dev-backend-server (main.cpp), by exec: the same
// process, arguments and environment. This program links neither cpp-httplib
// nor OpenSSL, whose loading and start-up would be most of `render`'s.
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli_local.hpp"
#include "log.hpp"

namespace {

constexpr const char* kServerProgram = "tarnwick-dev-backend-server";

// This program's own file, or the path it was started by when the system does not say.
std::filesystem::path ownPath(const char* argv0) {
  std::error_code err;
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) == 0) {
    path.resize(path.find('\0'));
    std::filesystem::path real = std::filesystem::weakly_canonical(path, err);
    if (!err) return real;
  }
#else
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", err);
  if (!err) return path;
#endif
  return argv0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::optional<int> status = runLocalCommand(args, processIo())) return *status;
  const std::string server = (ownPath(argv[0]).parent_path() / kServerProgram).string();
  ::execv(server.c_str(), argv);
  writeStderr("tarnwick-dev-backend: start " + server + ": " + errnoText(errno) + "\n");
  return 1;
}
