#include "common/dynamic_library.h"

#include <dlfcn.h>

#include "common/translate.h"

namespace common {

void DynamicLibrary::Closer::operator()(void* handle) const {
    ::dlclose(handle);
}

DynamicLibrary::DynamicLibrary(const char* soname) : soname_(soname) {
    // Lazy: binding every function of a library and its dependencies at
    // once costs start-up that a run never uses. What the tool calls is
    // looked up with dlsym, so a missing symbol still fails here.
    handle_.reset(::dlopen(soname, RTLD_LAZY | RTLD_LOCAL));
    if (!handle_) fail(N_("{} cannot be loaded: {}"));
}

void* DynamicLibrary::lookUp(const char* name) {
    if (!handle_) return nullptr;
    ::dlerror();
    void* symbol = ::dlsym(handle_.get(), name);
    if (symbol == nullptr) fail(N_("{} cannot be used: {}"));
    return symbol;
}

// dlerror's reason is the loader's own text, left as it is.
void DynamicLibrary::fail(const char* msgid) {
    const char* reason = ::dlerror();
    error_ = tr(msgid, soname_, reason != nullptr ? std::string(reason) : tr("unknown error"));
}

}  // namespace common
