/*
 * Result keeps a T or an E in a variant. Functions can return a plain value or fail(error),
 * because both convert implicitly. The void form keeps only a flag and an error.
 */
#pragma once
// A value or an error, on one channel. Routines return it instead of throwing.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace cobaltine {

template <class E>
struct Failure {
  E error;
};

// The decayed type must be exactly the Result's E, since Result accepts only Failure<E> and
// nothing converts between Failure types.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<E> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // With asserts off, std::get on the wrong alternative throws bad_variant_access.
  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(state_); }
  const E& error() const& { assert(!ok()); return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Default construction means success, so routines end with return {}; E must be default
  // constructible.
  Result() = default;
  Result(Failure<E> failure) : failed_(true), error_(std::move(failure.error)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { assert(failed_); return error_; }

 private:
  bool failed_ = false;
  E error_{};
};

}  // namespace cobaltine
