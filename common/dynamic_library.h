// A shared library opened with dlopen when a command first needs it, so that
// the runs that never need it do not map and relocate it and its chain.
#pragma once

#include <memory>
#include <string>

namespace common {

class DynamicLibrary {
   public:
    // Opens the library by its soname, resolving every symbol now so that a
    // broken installation shows here and not in the middle of a command.
    explicit DynamicLibrary(const char* soname);

    // Empty while the library and every function asked for are found; else
    // why it cannot be used.
    const std::string& error() const { return error_; }

    // Points `function` at the library's function `name`. False, with
    // `error` set, when the library is not open or has no such function.
    template <typename Function>
    bool find(const char* name, Function& function) {
        void* symbol = lookUp(name);
        function = reinterpret_cast<Function>(symbol);
        return symbol != nullptr;
    }

   private:
    void* lookUp(const char* name);
    // Sets error_ from msgid, an id of the form "{soname} ...: {reason}".
    void fail(const char* msgid);

    struct Closer {
        void operator()(void* handle) const;
    };
    std::string soname_;
    std::unique_ptr<void, Closer> handle_;
    std::string error_;
};

}  // namespace common
