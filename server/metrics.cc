// Counters under one mutex: a request takes it once, briefly.
#include "metrics.h"

#include <array>
#include <sstream>

namespace server {
namespace {

// Escapes a label value for the Prometheus text format: a backslash or quote gets a backslash
// before it, and a line feed becomes the two characters \n. For example, a"b becomes a\"b.
std::string label(const std::string& value) {
    std::string text;
    for (char c : value) {
        if (c == '\\' || c == '"') text += '\\';
        if (c == '\n') {
            text += "\\n";
            continue;
        }
        text += c;
    }
    return text;
}

// The methods labelled by name; any other token a client sends is one label,
// so that the series cannot grow with what peers make up.
std::string methodLabel(const std::string& method) {
    // Exact, case-sensitive matches only: "get" is counted as "(other)".
    static const std::array<const char*, 7> kKnown = {"GET",    "HEAD",  "POST",   "PUT",
                                                      "DELETE", "PATCH", "OPTIONS"};
    for (const char* known : kKnown) {
        if (method == known) return method;
    }
    return "(other)";
}

}  // namespace

void Metrics::record(const std::string& method, const std::string& route, int status, double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One counter per route, method label and status. A new combination starts at zero, since map
    // lookup value-initialises it.
    ++requests_[{route, methodLabel(method), status}];
    Histogram& histogram = latency_[route];
    // Every bucket whose bound is at least the duration is incremented, so the buckets are
    // cumulative, as the histogram format expects. A 0.3 s request counts in the bucket of every
    // bound from 0.3 up.
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        if (seconds <= kBuckets[i]) ++histogram.buckets[i];
    }
    ++histogram.count;
    histogram.sum += seconds;
}

// The mutex is held only while the request series are written. The connections gauge is read
// atomically, and the store counts come from the caller, so neither needs the lock.
std::string Metrics::render(const StoreCounts& counts) {
    std::ostringstream out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out << "# HELP kelmo_http_requests_total Requests answered, by route, method and status.\n"
            << "# TYPE kelmo_http_requests_total counter\n";
        for (const auto& [key, count] : requests_) {
            out << "kelmo_http_requests_total{route=\"" << label(std::get<0>(key)) << "\",method=\""
                << label(std::get<1>(key)) << "\",status=\"" << std::get<2>(key) << "\"} " << count << "\n";
        }
        out << "# HELP kelmo_http_request_duration_seconds Time to answer a request, by route.\n"
            << "# TYPE kelmo_http_request_duration_seconds histogram\n";
        for (const auto& [route, histogram] : latency_) {
            std::string name = "kelmo_http_request_duration_seconds";
            for (std::size_t i = 0; i < kBuckets.size(); ++i) {
                out << name << "_bucket{route=\"" << label(route) << "\",le=\"" << kBuckets[i] << "\"} "
                    << histogram.buckets[i] << "\n";
            }
            // The +Inf bucket and _count both take histogram.count, since every request falls
            // under an infinite bound.
            out << name << "_bucket{route=\"" << label(route) << "\",le=\"+Inf\"} " << histogram.count << "\n"
                << name << "_sum{route=\"" << label(route) << "\"} " << histogram.sum << "\n"
                << name << "_count{route=\"" << label(route) << "\"} " << histogram.count << "\n";
        }
    }
    out << "# HELP kelmo_connections_open Client connections open now.\n"
        << "# TYPE kelmo_connections_open gauge\n"
        << "kelmo_connections_open " << open_.load() << "\n"
        << "# HELP kelmo_machines Registered machines.\n"
        << "# TYPE kelmo_machines gauge\n"
        << "kelmo_machines " << counts.machines << "\n"
        << "# HELP kelmo_pool_quantity Activations a pool's product offers.\n"
        << "# TYPE kelmo_pool_quantity gauge\n";
    // Two passes over the same products keep each metric family's samples together under its own
    // HELP and TYPE lines.
    for (const auto& [pool, product] : counts.products) {
        out << "kelmo_pool_quantity{pool=\"" << label(pool) << "\",product=\"" << label(product.id) << "\"} "
            << product.quantity << "\n";
    }
    out << "# HELP kelmo_pool_consumed Activations of a pool's product taken.\n"
        << "# TYPE kelmo_pool_consumed gauge\n";
    for (const auto& [pool, product] : counts.products) {
        out << "kelmo_pool_consumed{pool=\"" << label(pool) << "\",product=\"" << label(product.id) << "\"} "
            << product.consumed << "\n";
    }
    return out.str();
}

}  // namespace server
