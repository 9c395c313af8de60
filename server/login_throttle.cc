// The failed-login table, shared by the worker threads.
#include "login_throttle.h"

#include <algorithm>

namespace server {

int64_t LoginThrottle::waitSeconds(const std::string& user, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(user);
    if (found == entries_.end() || found->second.blockedUntil <= now) return 0;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(found->second.blockedUntil - now).count();
    return (left + 999) / 1000;
}

void LoginThrottle::failed(const std::string& user, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kMaxEntries && entries_.count(user) == 0) {
        // Forget the entry idle longest.
        auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.last < b.second.last;
        });
        entries_.erase(oldest);
    }
    Entry& entry = entries_[user];
    entry.failures += 1;
    entry.last = now;
    if (entry.failures >= 3) {
        int shift = std::min(entry.failures - 3, 6);
        entry.blockedUntil = now + std::chrono::seconds(std::min<int64_t>(int64_t{1} << shift, 60));
    }
}

void LoginThrottle::succeeded(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(user);
}

}  // namespace server
