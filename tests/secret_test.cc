// The password string: it grows and shrinks like a string, and wiping it
// leaves no byte of it in its storage.
#include "commands/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace {

bool allZero(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != '\0') return false;
    }
    return true;
}

TEST(Secret, KeepsWhatIsTypedThroughGrowthAndErasing) {
    Secret secret;
    std::string typed;
    // Far past the in-object buffer, through several doublings.
    for (int i = 0; i < 1000; ++i) {
        const char byte = static_cast<char>('a' + i % 26);
        secret.push_back(byte);
        typed.push_back(byte);
        if (i % 7 == 0) {
            secret.pop_back();
            typed.pop_back();
        }
    }
    EXPECT_EQ(secret.str(), typed);
}

TEST(Secret, WipeZeroesTheStorageErasedBytesIncluded) {
    for (const size_t length : {size_t{3}, size_t{15}, size_t{16}, size_t{200}}) {
        SCOPED_TRACE(length);
        Secret secret;
        for (size_t i = 0; i < length; ++i) secret.push_back('p');
        secret.pop_back();  // DEL: the byte stays beyond the end
        const char* storage = secret.str().data();
        const size_t capacity = secret.str().capacity();
        secret.wipe();
        EXPECT_TRUE(secret.empty());
        // wipe keeps the storage, so it can still be read.
        EXPECT_EQ(secret.str().data(), storage);
        EXPECT_TRUE(allZero(storage, capacity));
    }
}

TEST(Secret, WipeStringZeroesAnyString) {
    std::string password(100, 'x');
    password.resize(10);
    const char* storage = password.data();
    const size_t capacity = password.capacity();
    wipeString(password);
    EXPECT_TRUE(password.empty());
    EXPECT_TRUE(allZero(storage, capacity));
}

}  // namespace
