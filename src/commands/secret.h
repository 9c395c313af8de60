// A password in memory: its bytes are wiped when it is destroyed, and growing
// it leaves no copy of a part of it in freed memory.
#pragma once

#include <string>

// Zeroes every byte of the string's storage, the unused end included, and
// leaves it empty.
void wipeString(std::string& text);

class Secret {
   public:
    Secret() = default;
    ~Secret() { wipe(); }
    // Takes the bytes over; what other held before is wiped with it.
    Secret(Secret&& other) noexcept { value_.swap(other.value_); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret& operator=(Secret&&) = delete;

    void push_back(char byte);
    void pop_back() { value_.pop_back(); }
    bool empty() const { return value_.empty(); }
    const std::string& str() const { return value_; }

    // wipeString: a byte erased with DEL stays in the unused end.
    void wipe() { wipeString(value_); }

   private:
    std::string value_;
};
