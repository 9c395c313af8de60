// A value or the error that stands in its place, never both: what the parsers
// and stores of the local service and the license server return instead of
// throwing. C++17 has no std::expected; this is the small part we use.
#pragma once

#include <utility>
#include <variant>

namespace common {

// The error side, so that a failure is never mistaken for a value of the
// same type.
template <class E>
struct Unexpected {
    E error;
};

// The value of a step that has nothing to hand back.
struct Done {};

template <class T, class E>
class Expected {
   public:
    Expected(T value) : held_(std::in_place_index<0>, std::move(value)) {}
    Expected(Unexpected<E> failure) : held_(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const { return held_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Calling the side that is not held throws std::bad_variant_access.
    T& value() & { return std::get<0>(held_); }
    const T& value() const& { return std::get<0>(held_); }
    T&& value() && { return std::get<0>(std::move(held_)); }
    const E& error() const { return std::get<1>(held_); }

   private:
    std::variant<T, E> held_;
};

}  // namespace common
