// Libraries opened on first use: what a caller sees when one is missing.
#include "common/dynamic_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Strlen = std::size_t (*)(const char*);

// find fills its out-parameter with the symbol from the already-opened libc and returns true;
// error() stays empty on success.
TEST(DynamicLibrary, FindsAFunctionOfAnOpenLibrary) {
    common::DynamicLibrary library("libc.so.6");
    Strlen length = nullptr;
    ASSERT_TRUE(library.find("strlen", length)) << library.error();
    EXPECT_EQ(length("four"), 4u);
    EXPECT_EQ(library.error(), "");
}

TEST(DynamicLibrary, NamesTheLibraryAndTheReasonWhenItCannotBeUsed) {
    struct Case {
        const char* name;
        const char* soname;
        const char* function;
        const char* prefix;
    };
    const Case cases[] = {
        {"missing library", "libkelmo-no-such-library.so.9", "strlen",
         "libkelmo-no-such-library.so.9 cannot be loaded: "},
        {"missing function", "libc.so.6", "kelmo_no_such_function", "libc.so.6 cannot be used: "},
    };
    for (const Case& c : cases) {
        common::DynamicLibrary library(c.soname);
        // The pointer starts out non-null, so the next check proves that a failed find resets it
        // to nullptr.
        Strlen function = &std::strlen;
        EXPECT_FALSE(library.find(c.function, function)) << c.name;
        EXPECT_EQ(function, nullptr) << c.name;
        const std::string& error = library.error();
        // rfind(prefix, 0) == 0 tests that the message starts with the prefix. A missing library
        // says "cannot be loaded" and a missing symbol says "cannot be used".
        EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << c.name << ": " << error;
        // dlerror's own words follow: the administrator needs them.
        EXPECT_GT(error.size(), std::strlen(c.prefix)) << c.name;
    }
}

}  // namespace
