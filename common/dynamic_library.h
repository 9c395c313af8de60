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

// A table of function pointers (with a string `error`) and the library they
// point into, kept together for the life of the process.
template <typename Table>
struct LoadedLibrary {
    DynamicLibrary library;
    Table functions;
};

// Opens the library and fills the table through findAll(library, table),
// which answers whether every function was found (KELMO_FIND_FUNCTION makes
// its body from a list of names). A table with any function missing is left
// empty, with the reason in its `error`, so no caller can use half a library.
template <typename Table, typename FindAll>
LoadedLibrary<Table> loadLibrary(const char* soname, FindAll findAll) {
    LoadedLibrary<Table> loaded{DynamicLibrary(soname), Table{}};
    if (!loaded.library.error().empty() || !findAll(loaded.library, loaded.functions)) {
        loaded.functions = Table{};
        loaded.functions.error = loaded.library.error();
    }
    return loaded;
}

// One step of a findAll body over an X-macro list of names, for parameters
// named `library` and `table`: `return LIST(KELMO_FIND_FUNCTION) true;`.
#define KELMO_FIND_FUNCTION(name) library.find(#name, table.name)&&

}  // namespace common
