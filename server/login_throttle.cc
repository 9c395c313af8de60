// The login-attempt table, shared by the worker threads.
#include "login_throttle.h"

#include <algorithm>

namespace server {
namespace {

// 1 s at the third attempt, doubling up to a minute.
std::chrono::seconds delayAfter(int attempts) {
    int shift = std::min(attempts - 3, 6);
    return std::chrono::seconds(std::min<int64_t>(int64_t{1} << shift, 60));
}

}  // namespace

void LoginThrottle::forgetOldestIfFull(const std::string& user) {
    if (entries_.size() < kMaxEntries || entries_.count(user) != 0) return;
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.last < b.second.last;
    });
    entries_.erase(oldest);
}

int64_t LoginThrottle::attempt(const std::string& user, Clock::time_point now) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = Clock::now() + kMaxWait;
    for (;;) {
        auto found = entries_.find(user);
        if (found == entries_.end()) break;
        const Entry& entry = found->second;
        if (entry.blockedUntil > now) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(entry.blockedUntil - now).count();
            return (left + 999) / 1000;
        }
        if (entry.checking == 0 || entry.failures + entry.checking + 1 < kFreeAttempts) break;
        if (verdicts_.wait_until(lock, deadline) == std::cv_status::timeout) return 1;
    }
    forgetOldestIfFull(user);
    Entry& entry = entries_[user];
    entry.checking += 1;
    entry.last = now;
    // The attempt that reaches the limit closes the door behind it while its
    // password is still being checked.
    const int attempts = entry.failures + entry.checking;
    if (attempts >= kFreeAttempts) entry.blockedUntil = now + delayAfter(attempts);
    return 0;
}

LoginThrottle::Entry* LoginThrottle::endChecking(const std::string& user) {
    auto found = entries_.find(user);
    // Gone when a success (or the table's limit) cleared the name meanwhile.
    if (found == entries_.end()) return nullptr;
    found->second.checking = std::max(0, found->second.checking - 1);
    return &found->second;
}

void LoginThrottle::failed(const std::string& user, Clock::time_point now) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Entry* entry = endChecking(user)) {
            entry->failures += 1;
            entry->last = now;
            const int attempts = entry->failures + entry->checking;
            if (attempts >= kFreeAttempts)
                entry->blockedUntil = std::max(entry->blockedUntil, now + delayAfter(attempts));
        }
    }
    verdicts_.notify_all();
}

void LoginThrottle::succeeded(const std::string& user) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Entry* entry = endChecking(user)) {
            // The name proved itself: earlier failures and their delay go.
            if (entry->checking == 0) {
                entries_.erase(user);
            } else {
                entry->failures = 0;
                entry->blockedUntil = {};
            }
        }
    }
    verdicts_.notify_all();
}

void LoginThrottle::abandoned(const std::string& user) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Entry* entry = endChecking(user); entry && entry->checking == 0 && entry->failures == 0)
            entries_.erase(user);
    }
    verdicts_.notify_all();
}

}  // namespace server
