// The threads that run blocking work (database calls, password checks) off
// the I/O threads, with a bounded queue: a full queue is refused at once
// rather than left to grow.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace server {

class WorkerPool {
   public:
    WorkerPool(std::size_t threads, std::size_t queueLimit);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Runs the tasks still queued, then joins the threads.
    ~WorkerPool();
    // False when the queue is full.
    bool trySubmit(std::function<void()> task);

   private:
    void run();
    std::size_t queueLimit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace server
