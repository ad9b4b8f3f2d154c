#pragma once
// Errors are values. An Error carries its whole text (as the user or the log sees it), a kind,
// an optional HTTP status and the error it wraps, so callers can test a wrapped cause by identity
// (Is) the way a sentinel error is tested. Copies share one immutable node: cheap to pass around.
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace connector {

enum class Errc : std::uint8_t {
  kGeneric,
  kTimeout,       // a deadline passed
  kCancelled,
  kUnavailable,   // network or server unreachable, transport failure
  kAuth,          // rejected credentials
  kInvalidInput,  // bad input from a caller or a peer
  kNotFound,
  kDriver,        // a database reported a failure
  kInternal,      // a bug: an exception escaped, an invariant broke
};

constexpr bool IsRetryable(Errc c) { return c == Errc::kTimeout || c == Errc::kUnavailable; }

class [[nodiscard]] Error {
 public:
  /// A new error with its full text.
  static Error Make(std::string text, Errc kind = Errc::kGeneric);
  static Error Make(Errc kind, std::string text) { return Make(std::move(text), kind); }

  /// A new error whose full text is `text` and whose cause is `cause` (like a wrapping format
  /// verb: the caller writes the cause's text into `text` where it belongs). The kind and the
  /// HTTP status of the cause carry over unless `kind` is given.
  static Error Wrap(const Error& cause, std::string text, std::optional<Errc> kind = std::nullopt);

  /// Shorthand for Wrap(*this, context + ": " + Text()).
  Error Wrap(std::string_view context) const;

  /// The same error with an HTTP status attached (the status a backend call answered with).
  Error WithStatus(int http_status) const;

  const std::string& Text() const;
  Errc Kind() const;
  /// The first HTTP status found along the chain, 0 when none.
  int HttpStatus() const;
  /// True when this error or any error it wraps is `target` (same origin, not same text).
  bool Is(const Error& target) const;
  /// True when this error or any error it wraps has the kind.
  bool Is(Errc kind) const;
  /// The wrapped error, if any.
  std::optional<Error> Cause() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};


/// Value or error. Result<void> carries only the possible error.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>);

 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}                // NOLINT: implicit by design
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}            // NOLINT
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}     // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

inline Result<void> Ok() { return {}; }

}  // namespace connector

/// fmt::format("{}", err) prints the error's text.
template <>
struct fmt::formatter<connector::Error> : fmt::formatter<std::string_view> {
  auto format(const connector::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

namespace connector {

/// Formats a new error: Errorf("erro ao conectar ao backend: {}", cause) gives a plain error
/// whose text is the formatted text. Use Wrapf to keep the cause attached.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error::Make(fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
Error Wrapf(const Error& cause, fmt::format_string<A...> f, A&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace connector

