// The pool grows to the number of threads that use it at once (the workers).
#include "connection_pool.h"

namespace server {

ConnectionPool::Lease ConnectionPool::acquire() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            std::unique_ptr<Database> db = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(db));
        }
    }
    return Lease(*this, factory_());
}

void ConnectionPool::giveBack(std::unique_ptr<Database> db) {
    if (!db) return;
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(db));
}

}  // namespace server
