#include "config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fd.hpp"
#include "json.hpp"
#include "text.hpp"

namespace {

constexpr const char* kDirName = "tarnwick-rebates-print-agent";
constexpr const char* kFileName = "config.json";
// The most bytes read of the file: a configuration is a few hundred.
constexpr size_t kMaxFileBytes = 1024 * 1024;
// A save writes beside the file to NAME + kTempInfix + six letters or digits.
constexpr std::string_view kTempInfix = ".tmp-";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The platform's per-user configuration directory for these values of HOME
// and XDG_CONFIG_HOME (empty: unset).
Result<std::string> userConfigDir(std::string_view home, std::string_view xdg, Os os) {
  if (os == Os::Other && !xdg.empty() && xdg[0] == '/') return std::string(xdg);
  if (home.empty()) return Error("$HOME is not defined");
  return std::string(home) + (os == Os::MacOS ? "/Library/Application Support" : "/.config");
}

// Creates dir and its missing parents with mode 0700; an existing directory is fine.
Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno("mkdir " + dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    Status parent = mkdirAll(dir.substr(0, slash));
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Lost a race with another creator: fine as long as it is a directory now.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno("mkdir " + dir, err);
  }
  return {};
}

Result<std::string> readWhole(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno("open " + path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read " + path, errno);
    }
    if (n == 0) return data;
    if (static_cast<size_t>(n) > kMaxFileBytes - data.size())
      return Error("file larger than " + std::to_string(kMaxFileBytes) + " bytes");
    data.append(buf, static_cast<size_t>(n));
  }
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The file that a save replaces: the file a link at `path` points to, so that
// the link stays, else `path` itself.
std::string saveTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string target = real;
      std::free(real);
      return target;
    }
  }
  return path;
}

bool isTempName(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + kTempInfix.size() + 6 || name.substr(0, base.size()) != base ||
      name.substr(base.size(), kTempInfix.size()) != kTempInfix)
    return false;
  for (char c : name.substr(base.size() + kTempInfix.size()))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Removes the temporary files that a save cut short (by a kill or a crash)
// left beside `target`; they may hold the token. Only files of the exact
// temporary name go, and a failure to remove one is no error.
void removeLeftovers(const std::string& target) {
  size_t slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::vector<std::string> leftovers;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) return;
    while (dirent* entry = ::readdir(d.get()))
      if (isTempName(entry->d_name, base)) leftovers.push_back(dir + "/" + entry->d_name);
  }
  for (const std::string& path : leftovers) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(path.c_str());
  }
}

// Writes data to a temporary file beside `path`, flushes it to disk and renames
// it over `path`, so that a crash leaves either the old file or the new one.
Status replaceFile(const std::string& path, std::string_view data) {
  std::string target = saveTarget(path);
  removeLeftovers(target);
  struct stat st {};
  std::optional<mode_t> keepMode;
  if (::stat(target.c_str(), &st) == 0) keepMode = st.st_mode & 07777;

  std::string dir = target.substr(0, target.find_last_of('/'));
  std::string tmp = target + std::string(kTempInfix) + "XXXXXX";
  Fd fd(::mkstemp(tmp.data()));
  if (!fd.valid()) return Error::fromErrno("open " + tmp, errno);
  (void)::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return e;
  };
  // mkstemp creates 0600 whatever the umask; a new file gets 0600 less the umask.
  mode_t umaskNow = ::umask(0);
  ::umask(umaskNow);
  mode_t mode = keepMode ? *keepMode : (0600 & ~umaskNow);
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::fromErrno("chmod " + tmp, errno));
  if (Status s = writeAll(fd.get(), data, tmp); !s) return fail(s.error());
  if (Status s = syncToDisk(fd.get(), "sync " + tmp); !s) return fail(s.error());
  if (::close(fd.release()) != 0) return fail(Error::fromErrno("close " + tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(Error::fromErrno("rename " + tmp, errno));
  // Make the rename itself durable; a failure here leaves a complete file either way.
  Fd dirFd(::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_CLOEXEC));
  if (dirFd.valid()) (void)syncToDisk(dirFd.get(), "sync " + dir);
  return {};
}

}  // namespace

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> configFileFor(std::string_view home, std::string_view xdgConfigHome, Os os) {
  Result<std::string> base = userConfigDir(home, xdgConfigHome, os);
  if (!base) return Error::wrap("UserConfigDir: ", base.error());
  return cleanPath(*base + "/" + kDirName + "/" + kFileName);
}

Result<std::string> ConfigPath() {
  Result<std::string> file = configFileFor(env("HOME"), env("XDG_CONFIG_HOME"));
  if (!file) return file.error();
  std::string dir = file->substr(0, file->find_last_of('/'));
  if (Status s = mkdirAll(dir); !s) return Error::wrap("mkdir " + quote(dir) + ": ", s.error());
  return file;
}

Result<std::optional<Config>> LoadConfig() {
  Result<std::string> path = ConfigPath();
  if (!path) return path.error();
  removeLeftovers(saveTarget(*path));
  Result<std::string> data = readWhole(*path);
  if (!data) {
    if (is(data.error(), ErrorKind::NotExist)) return std::optional<Config>();
    return Error::wrap("read " + quote(*path) + ": ", data.error());
  }
  Config c;
  Status s = readJsonRecord(*data, {{"agentToken", &c.AgentToken},
                                    {"backend", &c.Backend},
                                    {"printerName", &c.PrinterName},
                                    {"agentName", &c.AgentName}});
  if (!s) return Error::wrap("parse " + quote(*path) + ": ", s.error());
  return std::optional<Config>(std::move(c));
}

std::string encodeConfig(const Config& c) {
  std::vector<JsonMember> members{{"agentToken", c.AgentToken}, {"backend", c.Backend}};
  if (!c.PrinterName.empty()) members.emplace_back("printerName", c.PrinterName);
  if (!c.AgentName.empty()) members.emplace_back("agentName", c.AgentName);
  return jsonIndentedObject(members);
}

Status SaveConfig(const Config& config) {
  Result<std::string> path = ConfigPath();
  if (!path) return path.error();
  if (Status s = replaceFile(*path, encodeConfig(config)); !s)
    return Error::wrap("write " + quote(*path) + ": ", s.error());
  return {};
}

Status deleteConfig() {
  Result<std::string> path = ConfigPath();
  if (!path) return path.error();
  removeLeftovers(saveTarget(*path));
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Error::fromErrno("remove " + *path, errno);
  return {};
}
