// The health answer: written from the store's identity by a worker that has
// just checked the store, and kept for a second so that the I/O threads can
// answer health without a worker's round trip.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "license_store.h"

namespace server {

// Everything but the clock: the document up to "server_version" and the
// rest after "uptime".
struct HealthParts {
    std::string head;
    std::string tail;
};

[[nodiscard]] HealthParts healthParts(const ServerIdentity& identity, const std::string& publicKey,
                                      const std::string& serverVersion);
// The whole body, with the time and uptime of now.
[[nodiscard]] std::string healthText(const HealthParts& parts, int64_t time, int64_t uptime);

class HealthAnswer {
   public:
    using Clock = std::chrono::steady_clock;
    // A check older than this sends the next health request to a worker.
    static constexpr std::chrono::milliseconds kMaxAge{1000};

    void keep(HealthParts parts, Clock::time_point checked);
    // After any answer that found the store unusable.
    void forget();
    [[nodiscard]] std::optional<std::string> text(Clock::time_point now, int64_t time, int64_t uptime) const;

   private:
    mutable std::mutex mutex_;
    std::optional<HealthParts> parts_;
    Clock::time_point checked_;
};

}  // namespace server
