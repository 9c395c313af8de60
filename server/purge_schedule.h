// The purge that `serve --purge-after` runs by itself: machines not seen for
// that long are removed shortly after start and then once a day.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "connection_pool.h"

namespace server {

// One purge of the machines not seen for `notSeenFor` seconds, logged with
// the count and recorded in the audit events by the actor "serve".
void purgeOnce(ConnectionPool& pool, int64_t notSeenFor, const std::function<int64_t()>& now);

// A thread that runs purgeOnce after `firstDelay`, then every `interval`,
// until the schedule is destroyed (which waits for a purge under way).
class PurgeSchedule {
   public:
    PurgeSchedule(ConnectionPool& pool, int64_t notSeenFor, std::function<int64_t()> now,
                  std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval);
    ~PurgeSchedule();
    PurgeSchedule(const PurgeSchedule&) = delete;
    PurgeSchedule& operator=(const PurgeSchedule&) = delete;

   private:
    void run(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval);

    ConnectionPool& pool_;
    int64_t notSeenFor_;
    std::function<int64_t()> now_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace server
