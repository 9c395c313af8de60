// The scheduled purge: the same batched removal as `machines purge`, on a
// connection of the server's pool, waiting on a condition variable so that
// shutdown does not wait for the next day.
#include "purge_schedule.h"

#include <exception>
#include <string>

#include "admin_store.h"
#include "admin_time.h"
#include "database.h"
#include "log.h"

namespace server {

void purgeOnce(ConnectionPool& pool, int64_t notSeenFor, const std::function<int64_t()>& now) {
    int64_t cutoff = now() - notSeenFor;
    try {
        ConnectionPool::Lease db = pool.acquire();
        Removal removal = purgeStaleMachines(*db, cutoff, "serve", now);
        logLine("purged " + std::to_string(removal.machines) + " machines not seen since " + isoTime(cutoff) +
                "; " + std::to_string(removal.activations) + " activations returned");
    } catch (const std::exception& failure) {
        // The next day's run tries again; serving goes on meanwhile.
        logLine(std::string("the purge of machines not seen since ") + isoTime(cutoff) +
                " failed: " + failure.what());
    }
}

PurgeSchedule::PurgeSchedule(ConnectionPool& pool, int64_t notSeenFor, std::function<int64_t()> now,
                             std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval)
    : pool_(pool), notSeenFor_(notSeenFor), now_(std::move(now)) {
    thread_ = std::thread([this, firstDelay, interval] { run(firstDelay, interval); });
}

PurgeSchedule::~PurgeSchedule() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void PurgeSchedule::run(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval) {
    std::chrono::milliseconds wait = firstDelay;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, wait, [this] { return stopping_; })) {
        lock.unlock();
        purgeOnce(pool_, notSeenFor_, now_);
        lock.lock();
        wait = interval;
    }
}

}  // namespace server
