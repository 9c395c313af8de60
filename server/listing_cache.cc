#include "listing_cache.h"

namespace server {

namespace {

// Whether what was read after `changes` changes at `at` may still be given:
// no change came since, and it is younger than the bound.
bool fresh(uint64_t changes, ListingCache::Clock::time_point at, uint64_t current,
           ListingCache::Clock::time_point now) {
    return changes == current && now - at < ListingCache::kMaxAge;
}

}  // namespace

std::shared_ptr<const std::string> ListingCache::find(const std::string& key, Clock::time_point now) const {
    const uint64_t current = changes();
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end() || !fresh(found->second.changes, found->second.built, current, now))
        return nullptr;
    return found->second.body;
}

void ListingCache::keep(const std::string& key, uint64_t changesBefore, Clock::time_point builtAt,
                        const std::string& body) {
    if (body.size() > kMaxEntryBytes) return;
    const uint64_t current = changes();
    if (changesBefore != current) return;  // a change may have come before the read: not kept
    auto kept = std::make_shared<const std::string>(body);
    std::lock_guard<std::mutex> lock(mutex_);
    // What no request can use any more goes first; if that is not room
    // enough, everything goes (a simple bound, not an LRU: a second from now
    // all of it would be stale anyway).
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (!fresh(entry->second.changes, entry->second.built, current, builtAt) || entry->first == key) {
            bytes_ -= entry->second.body->size();
            entry = entries_.erase(entry);
        } else {
            ++entry;
        }
    }
    if (bytes_ + body.size() > kMaxBytes || entries_.size() >= kMaxEntries) {
        entries_.clear();
        bytes_ = 0;
    }
    bytes_ += body.size();
    entries_[key] = Entry{std::move(kept), changesBefore, builtAt};
}

std::optional<ListingCache::Reader> ListingCache::findReader(const std::string& tokenHash,
                                                             Clock::time_point now) const {
    const uint64_t current = changes();
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = readers_.find(tokenHash);
    if (found == readers_.end() || !fresh(found->second.changes, found->second.checked, current, now))
        return std::nullopt;
    return found->second.reader;
}

void ListingCache::keepReader(const std::string& tokenHash, Reader reader, uint64_t changesBefore,
                              Clock::time_point checkedAt) {
    const uint64_t current = changes();
    if (changesBefore != current) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (readers_.size() >= kMaxReaders) {
        for (auto entry = readers_.begin(); entry != readers_.end();) {
            const bool stale = !fresh(entry->second.changes, entry->second.checked, current, checkedAt);
            entry = stale ? readers_.erase(entry) : std::next(entry);
        }
        if (readers_.size() >= kMaxReaders) readers_.clear();
    }
    readers_[tokenHash] = KeptReader{std::move(reader), changesBefore, checkedAt};
}

}  // namespace server
