// Error values with a reachable cause chain, and Result<T>.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// What a caller may test an error for, anywhere along its cause chain.
enum class ErrorKind {
  Other,
  NotExist,          // a file or directory that does not exist
  Canceled,          // a context was cancelled
  DeadlineExceeded,  // a context's deadline passed
  EndOfFile,         // input ended
};

// An error: a text and an optional cause. Copies share the same chain, so
// identity (`same`) survives passing errors around.
class Error {
 public:
  // A leaf error with its own text.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other, int sysErrno = 0);
  // An error whose text already holds the cause's text ("read x: " + cause) and keeps it reachable.
  Error(std::string text, const Error& cause);

  // The full text, causes included.
  const std::string& text() const { return node_->text; }
  // The kind of this error itself, not of its causes.
  ErrorKind kind() const { return node_->kind; }
  // The errno value of a system error, or 0.
  int sysErrno() const { return node_->sysErrno; }
  // The direct cause, if any.
  std::optional<Error> cause() const;
  // True when both values are the same error (not merely equal texts).
  bool same(const Error& other) const { return node_ == other.node_; }

  // "prefix" + cause's text, with the cause kept reachable.
  static Error wrap(std::string_view prefix, const Error& cause);
  // An error from errno: "op: strerror(errno)"; ENOENT makes it NotExist.
  static Error fromErrno(std::string_view op, int err);

 private:
  struct Node {
    std::string text;
    ErrorKind kind = ErrorKind::Other;
    int sysErrno = 0;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// True when the error or any of its causes is of the given kind.
bool is(const Error& err, ErrorKind kind);
// True when the error or any of its causes is the given error value.
bool is(const Error& err, const Error& target);

// The system's description of an errno value, starting in lower case.
std::string errnoText(int err);

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit on purpose

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status okStatus() { return {}; }

// Returns the error of `expr`, a Status or a Result, from the calling function
// when it failed; goes on otherwise.
#define TRY(expr)                                  \
  do {                                             \
    if (auto&& try_result_ = (expr); !try_result_) \
      return try_result_.error();                  \
  } while (false)
