// A value or the reason it could not be had: what every parser and store
// function of the local service returns instead of throwing.
#pragma once

#include <string>
#include <utility>

namespace localservice {

struct Failure {
    std::string message;
};

// The value of a step that has nothing to hand back.
struct Done {};

template <typename T>
struct Outcome {
    Outcome(T good) : value(std::move(good)) {}
    Outcome(Failure failure) : error(std::move(failure.message)) {
        if (error.empty()) error = "unknown failure";
    }

    bool ok() const { return error.empty(); }

    T value{};
    std::string error;  // empty when value holds the result
};

}  // namespace localservice
