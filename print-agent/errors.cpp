#include "errors.hpp"

#include <cerrno>
#include <cstring>

Error::Error(std::string text, ErrorKind kind, int sysErrno)
    : node_(std::make_shared<const Node>(Node{std::move(text), kind, sysErrno, nullptr})) {}

Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<const Node>(Node{std::move(text), ErrorKind::Other, 0, cause.node_})) {}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  return Error(std::string(prefix) + cause.text(), cause);
}

Error Error::fromErrno(std::string_view op, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::NotExist : ErrorKind::Other;
  return Error(std::string(op) + ": " + errnoText(err), kind, err);
}

bool is(const Error& err, ErrorKind kind) {
  for (std::optional<Error> e = err; e; e = e->cause())
    if (e->kind() == kind) return true;
  return false;
}

bool is(const Error& err, const Error& target) {
  for (std::optional<Error> e = err; e; e = e->cause())
    if (e->same(target)) return true;
  return false;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}
