#pragma once

// A value or the reason there is none: the one shape of a fallible call in this repository. The
// desktop program returns it from everything below the command dispatcher, which turns it into
// the page's answer; the shared helpers (base64, JSON input) return it to both programs. The
// speech engine raises its own exceptions instead and turns them into answers at its edges.
//
// Shaped like std::expected (has_value, operator bool, value, error, operator*, value_or, and
// Result<void>), so that moving to the standard type is a rename: Result<T> becomes
// std::expected<T, std::string> and Unexpected becomes std::unexpected. It is our own because
// the fuzzing build's standard library does not have std::expected yet.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessra {

// The error side of a Result, as std::unexpected is for std::expected:
// `return Unexpected("no input device available");`
template <class E> class Unexpected {
public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  const E &error() const & { return error_; }
  E &&error() && { return std::move(error_); }

private:
  E error_;
};
Unexpected(const char *)->Unexpected<std::string>;

// Thrown by value() when the result holds an error: reading a value that is not there is a bug
// of the caller, never an outcome of outside input.
class BadResultAccess : public std::exception {
public:
  const char *what() const noexcept override { return "Result::value() on an error"; }
};

template <class T> struct IsUnexpected : std::false_type {};
template <class E> struct IsUnexpected<Unexpected<E>> : std::true_type {};

template <class T, class E = std::string> class Result {
public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
  requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !IsUnexpected<std::remove_cvref_t<U>>::value) Result(U &&value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  Result(Unexpected<G> error) : state_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T &value() & { return checked(), std::get<0>(state_); }
  const T &value() const & { return checked(), std::get<0>(state_); }
  T &&value() && { return checked(), std::get<0>(std::move(state_)); }
  // Only when !has_value().
  const E &error() const & { return std::get<1>(state_); }
  E &&error() && { return std::get<1>(std::move(state_)); }

  T &operator*() & { return std::get<0>(state_); }
  const T &operator*() const & { return std::get<0>(state_); }
  T &&operator*() && { return std::get<0>(std::move(state_)); }
  T *operator->() { return &std::get<0>(state_); }
  const T *operator->() const { return &std::get<0>(state_); }

  template <class U> T value_or(U &&fallback) const & {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }

private:
  void checked() const {
    if (!has_value())
      throw BadResultAccess();
  }
  std::variant<T, E> state_;
};

template <class E> class Result<void, E> {
public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> error) : error_(std::move(error).error()), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (failed_)
      throw BadResultAccess();
  }
  // Only when !has_value().
  const E &error() const & { return error_; }
  E &&error() && { return std::move(error_); }

private:
  E error_{};
  bool failed_ = false;
};

} // namespace tessra
