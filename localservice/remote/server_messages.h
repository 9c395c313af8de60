// The license server's refusals that the machine knows: the server writes
// them in English, and the machine shows them in its own language.
#pragma once

#include <string>

namespace localservice {

// The server's sentence translated when it is one of the known messages
// with its arguments filled in; any other sentence as the server sent it.
std::string translatedServerMessage(const std::string& message);

}  // namespace localservice
