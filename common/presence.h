// Whether a field a reader asks for must be there; shared by the readers of
// the catalogue, of the machine's files and of the license server's requests.
#pragma once

namespace common {

// Required: a missing member is an error. Optional: it reads as empty (zero).
enum class Presence { Required, Optional };

}  // namespace common
