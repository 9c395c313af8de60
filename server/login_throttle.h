// Slows down password guessing: per account (or unknown name), from the third
// attempt in a row that has not succeeded, further attempts are refused for
// a delay that doubles up to a minute.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace server {

class LoginThrottle {
   public:
    using Clock = std::chrono::steady_clock;
    // Counts an attempt for the name before its password is checked, so that
    // parallel guesses cannot outrun the count: answers the seconds the name
    // must wait (the attempt not counted), or 0 when it may go ahead. An
    // attempt that would reach the limit only because earlier ones are still
    // being checked waits for their verdicts (at most kMaxWait): parallel
    // logins of one account queue instead of being refused as failed.
    [[nodiscard]] int64_t attempt(const std::string& user, Clock::time_point now);
    // The counted attempt failed: the delay runs from now.
    void failed(const std::string& user, Clock::time_point now);
    void succeeded(const std::string& user);
    // The counted attempt ended without a verdict (the store failed): it no
    // longer holds the others up, and counts neither way.
    void abandoned(const std::string& user);

    static constexpr std::chrono::seconds kMaxWait{10};

   private:
    struct Entry {
        int failures = 0;  // in a row, not followed by a success
        int checking = 0;  // let through, verdict not known yet
        Clock::time_point blockedUntil{};
        Clock::time_point last{};
    };
    void forgetOldestIfFull(const std::string& user);
    // Ends one attempt in flight; the caller notifies the waiting ones.
    Entry* endChecking(const std::string& user);
    // Names guessed at random must not grow the table without end.
    static constexpr std::size_t kMaxEntries = 100000;
    static constexpr int kFreeAttempts = 3;
    std::mutex mutex_;
    std::condition_variable verdicts_;
    std::map<std::string, Entry> entries_;
};

// An attempt let through, resolved exactly once: a verdict, or abandoned when
// it goes out of scope without one (an exception, an early return), so that
// an attempt in flight is never left holding the name's next logins.
class LoginAttempt {
   public:
    LoginAttempt(LoginThrottle& throttle, std::string user) : throttle_(throttle), user_(std::move(user)) {}
    LoginAttempt(const LoginAttempt&) = delete;
    LoginAttempt& operator=(const LoginAttempt&) = delete;
    ~LoginAttempt() {
        if (!resolved_) throttle_.abandoned(user_);
    }
    void failed(LoginThrottle::Clock::time_point now) {
        resolved_ = true;
        throttle_.failed(user_, now);
    }
    void succeeded() {
        resolved_ = true;
        throttle_.succeeded(user_);
    }

   private:
    LoginThrottle& throttle_;
    std::string user_;
    bool resolved_ = false;
};

}  // namespace server
