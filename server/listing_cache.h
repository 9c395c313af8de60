// Ready-made pool listings, per organization and query, so that a fleet
// asking for the same listing does not have the store read and the answer
// written again for each machine. A listing is built again after any change
// made through this server process (every request other than a GET) and
// once it is a second old, so that changes made elsewhere on the same
// database (other hosts, the administration commands, the daily purge)
// show within a second. The machines whose tokens a worker checked for a
// listing are kept within the same bounds, so that their next listings can
// be answered without a worker: a machine removed through this server is
// refused at once, one removed elsewhere within a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace server {

class ListingCache {
   public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kMaxAge{1000};
    static constexpr std::size_t kMaxEntryBytes = std::size_t{4} << 20;
    static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
    static constexpr std::size_t kMaxEntries = 1024;

    // The changes made through this process so far: read before the store
    // is, and given back to keep().
    uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
    // After a request that may have changed the store has been answered.
    void changed() { changes_.fetch_add(1, std::memory_order_acq_rel); }

    // The listing kept for key, when no change came after it and it is
    // younger than kMaxAge; else nothing.
    std::shared_ptr<const std::string> find(const std::string& key, Clock::time_point now) const;
    // Keeps body, built from a store read after changes() gave
    // changesBefore at builtAt; not when a change came in the meantime, nor
    // a body larger than kMaxEntryBytes.
    void keep(const std::string& key, uint64_t changesBefore, Clock::time_point builtAt,
              const std::string& body);

    struct Reader {
        std::string uuid;
        std::string organization;
    };
    static constexpr std::size_t kMaxReaders = 65536;
    // The machine whose token has this hash, when a worker checked it less
    // than kMaxAge ago and no change came after the check; else nothing.
    std::optional<Reader> findReader(const std::string& tokenHash, Clock::time_point now) const;
    // Keeps the machine a worker found for the token, changesBefore read
    // before the store was.
    void keepReader(const std::string& tokenHash, Reader reader, uint64_t changesBefore,
                    Clock::time_point checkedAt);

   private:
    struct Entry {
        std::shared_ptr<const std::string> body;
        uint64_t changes = 0;
        Clock::time_point built;
    };
    std::atomic<uint64_t> changes_{0};
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::size_t bytes_ = 0;
    struct KeptReader {
        Reader reader;
        uint64_t changes = 0;
        Clock::time_point checked;
    };
    std::map<std::string, KeptReader> readers_;  // by token hash, under mutex_
};

}  // namespace server
