// The local service's messages in the administrator's language: the shared
// code's look-up in the service's own text domain (common/translate.h), which
// this layer binds to the service's catalogues. Every layer of the service
// writes its messages through tr(); this file knows none of them.
#pragma once

#include "common/translate.h"

namespace localservice {

using common::kServiceTextDomain;
using common::N_;
using common::tr;
using common::translation;
using common::trArguments;

}  // namespace localservice
