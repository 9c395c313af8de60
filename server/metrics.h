// Request counts and latencies in Prometheus text format.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "license_store.h"

namespace server {

class Metrics {
   public:
    // `route` is a route template or a fixed word, never a raw path; methods
    // outside a fixed set share one label.
    void record(const std::string& method, const std::string& route, int status, double seconds);
    void connectionOpened() { ++open_; }
    void connectionClosed() { --open_; }
    int64_t openConnections() const { return open_; }
    // The request metrics, then the store's gauges.
    std::string render(const StoreCounts& counts);

   private:
    static constexpr std::array<double, 12> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                        0.05,   0.1,   0.25,   0.5,   1.0,  2.5};
    struct Histogram {
        std::array<uint64_t, kBuckets.size()> buckets{};
        uint64_t count = 0;
        double sum = 0;
    };
    std::mutex mutex_;
    std::map<std::tuple<std::string, std::string, int>, uint64_t> requests_;
    std::map<std::string, Histogram> latency_;
    std::atomic<int64_t> open_{0};
};

}  // namespace server
