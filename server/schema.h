// The store's schema as numbered migrations, and the check that a database
// is of the schema this server knows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database.h"

namespace server {

inline constexpr int64_t kSchemaVersion = 8;

// Applies the missing migrations in one transaction each. A database of a
// newer schema is refused and left as it is. Answers an error message.
std::optional<std::string> migrate(Database& db);

// For serve: the database must hold this server's schema already.
std::optional<std::string> checkSchema(Database& db);

}  // namespace server
