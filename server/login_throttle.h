// Slows down password guessing: per user name, from the third failure in a
// row, further attempts are refused for a delay that doubles up to a minute.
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
    // Seconds the name must wait before its next attempt; 0 when it may try.
    int64_t waitSeconds(const std::string& user, Clock::time_point now);
    void failed(const std::string& user, Clock::time_point now);
    void succeeded(const std::string& user);

   private:
    struct Entry {
        int failures = 0;
        Clock::time_point blockedUntil{};
        Clock::time_point last{};
    };
    // Names guessed at random must not grow the table without end.
    static constexpr std::size_t kMaxEntries = 100000;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

}  // namespace server
