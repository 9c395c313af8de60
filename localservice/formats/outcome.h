// A value or the reason it could not be had: what every parser and store
// function of the local service returns instead of throwing.
#pragma once

#include <string>

#include "common/expected.h"

namespace localservice {

using common::Done;
using Failure = common::Unexpected<std::string>;

template <typename T>
using Outcome = common::Expected<T, std::string>;

}  // namespace localservice
