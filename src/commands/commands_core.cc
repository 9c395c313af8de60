// What every operation shares: reporting the tool's own messages.
#include "commands/commands.h"
#include "output/json_renderer.h"
#include "output/text_renderer.h"

void Commands::reportToolError(int32_t jsonErrorCode, const std::string& message) {
    if (isJsonOutput()) {
        printJsonError(jsonErrorCode, message);
    } else {
        printError(message);
    }
}
