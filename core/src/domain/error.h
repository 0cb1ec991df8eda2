#pragma once
// The one error type of the core library, and the result type that carries it.

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

namespace vexmoril {

// An error of the JSON reader, carried as its text.
struct JsonError {
  std::string message;
  bool operator==(const JsonError&) const = default;
};

enum class IoErrorKind { NotFound, PermissionDenied, InvalidData, TimedOut, UnexpectedEof, Other };

// An I/O error: a kind callers can test, and the text it prints.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  bool operator==(const IoError&) const = default;
};

class BrokerError {
 public:
  struct Config { std::string text; bool operator==(const Config&) const = default; };
  struct Login { std::string text; bool operator==(const Login&) const = default; };
  struct Http { std::string text; bool operator==(const Http&) const = default; };
  struct WebSocket { std::string text; bool operator==(const WebSocket&) const = default; };
  struct Json { JsonError error; bool operator==(const Json&) const = default; };
  struct Io { IoError error; bool operator==(const Io&) const = default; };
  struct LiveAccountGuard {
    std::string account;
    std::optional<bool> paper_money;
    bool operator==(const LiveAccountGuard&) const = default;
  };
  // Alternatives in their fixed order; index() gives the variant number.
  using Value = std::variant<Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard>;

  template <class Alternative>
    requires std::is_constructible_v<Value, Alternative&&>
  BrokerError(Alternative&& alternative) : value_(std::forward<Alternative>(alternative)) {}

  static BrokerError config(std::string text) { return Config{std::move(text)}; }
  static BrokerError login(std::string text) { return Login{std::move(text)}; }
  static BrokerError http(std::string text) { return Http{std::move(text)}; }
  static BrokerError websocket(std::string text) { return WebSocket{std::move(text)}; }
  static BrokerError json(std::string message) { return Json{JsonError{std::move(message)}}; }
  static BrokerError io(IoErrorKind kind, std::string message) {
    return Io{IoError{kind, std::move(message)}};
  }
  static BrokerError live_account_guard(std::string account, std::optional<bool> paper_money) {
    return LiveAccountGuard{std::move(account), paper_money};
  }

  const Value& value() const { return value_; }
  template <class T> bool is() const { return std::holds_alternative<T>(value_); }
  template <class T> const T* get_if() const { return std::get_if<T>(&value_); }

  // The text the error prints, without a line end.
  std::string message() const;

  bool operator==(const BrokerError&) const = default;

 private:
  Value value_;
};

template <class T>
using Result = std::expected<T, BrokerError>;

// Shorthand for returning a failure: `return fail(BrokerError::config("..."));`
inline std::unexpected<BrokerError> fail(BrokerError error) {
  return std::unexpected<BrokerError>(std::move(error));
}

}  // namespace vexmoril

// Formats as its message, taking the format specifications of a text. Defined
// in error.cpp, which includes the whole formatting library.
template <>
struct fmt::formatter<vexmoril::BrokerError> : fmt::formatter<std::string> {
  format_context::iterator format(const vexmoril::BrokerError& e, format_context& ctx) const;
};
