// Slows down password guessing: per account (or unknown name), from the third
// attempt in a row that has not succeeded, further attempts are refused for
// a delay that doubles up to a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace server {

class LoginThrottle {
   public:
    using Clock = std::chrono::steady_clock;
    // Counts an attempt for the name before its password is checked, so that
    // parallel guesses cannot outrun the count: answers the seconds the name
    // must wait (the attempt not counted), or 0 when it may go ahead.
    [[nodiscard]] int64_t attempt(const std::string& user, Clock::time_point now);
    // The counted attempt failed: the delay runs from now.
    void failed(const std::string& user, Clock::time_point now);
    void succeeded(const std::string& user);

   private:
    struct Entry {
        int attempts = 0;  // counted and not followed by a success
        Clock::time_point blockedUntil{};
        Clock::time_point last{};
    };
    void forgetOldestIfFull(const std::string& user);
    // Names guessed at random must not grow the table without end.
    static constexpr std::size_t kMaxEntries = 100000;
    static constexpr int kFreeAttempts = 3;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

}  // namespace server
