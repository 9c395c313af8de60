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
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(user);
    if (found != entries_.end() && found->second.blockedUntil > now) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(found->second.blockedUntil - now).count();
        return (left + 999) / 1000;
    }
    forgetOldestIfFull(user);
    Entry& entry = entries_[user];
    entry.attempts += 1;
    entry.last = now;
    // The attempt that reaches the limit closes the door behind it while its
    // password is still being checked.
    if (entry.attempts >= kFreeAttempts) entry.blockedUntil = now + delayAfter(entry.attempts);
    return 0;
}

void LoginThrottle::failed(const std::string& user, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(user);
    if (found == entries_.end() || found->second.attempts < kFreeAttempts) return;
    Entry& entry = found->second;
    entry.last = now;
    entry.blockedUntil = std::max(entry.blockedUntil, now + delayAfter(entry.attempts));
}

void LoginThrottle::succeeded(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(user);
}

}  // namespace server
