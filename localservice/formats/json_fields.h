// The strict JSON field readers of common/, under the local service's names.
#pragma once

#include "common/json_fields.h"

namespace localservice {

using common::arrayField;
using common::childPath;
using common::describeValue;
using common::digitsField;
using common::FieldError;
using common::fieldError;
using common::findMember;
using common::integerField;
using common::isDigits;
using common::isSingleLine;
using common::itemPath;
using common::Json;
using common::lineField;
using common::parseJsonText;
using common::readString;
using common::requireMember;
using common::requireObject;
using common::stringField;

}  // namespace localservice
