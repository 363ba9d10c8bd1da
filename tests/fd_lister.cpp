// Stands in for `lp`: writes the descriptors it was started with, one
// "NUMBER TARGET" line each, to the file that FD_LISTER_OUT names, then reads
// its standard input to the end and exits 0.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main() {
#ifdef __linux__
  const char* fdDir = "/proc/self/fd";
#else
  const char* fdDir = "/dev/fd";
#endif
  std::string listing;
  if (DIR* dir = ::opendir(fdDir)) {
    std::string own = std::to_string(::dirfd(dir));
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || name == own) continue;
      char target[4096] = {};
      ssize_t n = ::readlink((std::string(fdDir) + "/" + name).c_str(), target, sizeof target - 1);
      listing += name + " " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
    }
    ::closedir(dir);
  }
  if (const char* out = std::getenv("FD_LISTER_OUT")) std::ofstream(out) << listing;
  char buf[65536];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
