// The wiped string that holds a password.
#include "commands/secret.h"

#include <cstring>

void Secret::push_back(char byte) {
    // std::string would grow by freeing the old storage with the password
    // still in it: grow here, and wipe the old storage first.
    if (value_.size() == value_.capacity()) {
        std::string larger;
        larger.reserve(value_.capacity() * 2 + 1);
        larger.assign(value_);
        wipe();
        value_.swap(larger);
    }
    value_.push_back(byte);
}

void wipeString(std::string& text) {
    // resize never reallocates within the capacity, so this reaches all of it.
    text.resize(text.capacity());
    explicit_bzero(text.data(), text.size());
    text.clear();
}
