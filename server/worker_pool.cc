// A plain mutex and condition variable queue.
#include "worker_pool.h"

namespace server {

// Each thread enters run() at once; all of them share queue_ and stopping_ under mutex_.
WorkerPool::WorkerPool(std::size_t threads, std::size_t queueLimit) : queueLimit_(queueLimit) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is set under the lock so that a worker checking its wait predicate cannot miss
        // it.
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

bool WorkerPool::trySubmit(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only waiting tasks count toward the limit, not running ones; a queueLimit of 0 refuses
        // every task.
        if (queue_.size() >= queueLimit_) return false;
        queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // A worker returns only when the queue is empty, so tasks queued before stopping still
            // run.
            if (queue_.empty()) return;  // stopping, and nothing left to run
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // The task runs outside the lock, so other workers can take tasks meanwhile.
        task();
    }
}

}  // namespace server
