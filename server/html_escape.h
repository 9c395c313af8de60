// Text from outside (machine, user, pool and key names) made safe to stand
// in HTML text or a quoted attribute value.
#pragma once

#include <string>
#include <string_view>

namespace server {

// Escapes the five characters HTML gives a meaning (& < > " '). Controls
// that would act instead of showing (C0 and C1 controls, the direction
// marks, embeddings, overrides and isolates) become visible text such as
// "<U+202E>", and bytes that are not UTF-8 become U+FFFD, so that a name
// can neither close an element nor reorder the text around it.
std::string escapeHtml(std::string_view text);

}  // namespace server
