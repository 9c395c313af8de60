// The C++ floor of the start-up benchmarks: one line through iostreams, so
// libstdc++ is loaded and relocated as in any C++ tool.
#include <iostream>

int main() {
    std::cout << "Version: 0.7.0" << std::endl;
}
