// Entry point: one Application, one parse, one subcommand, its status.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/application.h"
#include "output/line_output.h"
#include "output/text_renderer.h"

int main(int argc, char** argv) {
    try {
        std::vector<std::string> words;
        if (argc > 1) words.assign(argv + 1, argv + argc);
        if (Application::asksOnlyForVersion(words)) {
            printText(Application::versionText() + "\n");
            return finishOutput(0);
        }
        Application app(words);
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError& error) {
            return finishOutput(app.reportParseError(error));
        }
        return finishOutput(app.result);
    } catch (const std::exception& error) {
        // A failure outside the command line (the service library, memory
        // exhaustion) is reported as an error line, not as a crash.
        std::cout.flush();
        printError(error.what());
        return 1;
    }
}
