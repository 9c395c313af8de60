#include "common/dynamic_library.h"

#include <dlfcn.h>

namespace common {

void DynamicLibrary::Closer::operator()(void* handle) const {
    ::dlclose(handle);
}

DynamicLibrary::DynamicLibrary(const char* soname) : soname_(soname) {
    handle_.reset(::dlopen(soname, RTLD_NOW | RTLD_LOCAL));
    if (!handle_) fail("cannot be loaded");
}

void* DynamicLibrary::lookUp(const char* name) {
    if (!handle_) return nullptr;
    ::dlerror();
    void* symbol = ::dlsym(handle_.get(), name);
    if (symbol == nullptr) fail("cannot be used");
    return symbol;
}

void DynamicLibrary::fail(const std::string& what) {
    const char* reason = ::dlerror();
    error_ = soname_ + " " + what + ": " + (reason != nullptr ? reason : "unknown error");
}

}  // namespace common
