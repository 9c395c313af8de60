// Cost of the administrators' overview page for a fleet of 10,000 machines
// in 1,000 pools on SQLite: the figures' queries, the HTML built from them,
// and both, as GET /admin/ does them (the HTTP layer's own cost is measured
// by bench/license_server.py).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "admin_page.h"
#include "database_url.h"
#include "schema.h"

namespace {

namespace fs = std::filesystem;
using server::Database;

constexpr int kPools = 1000;
constexpr int kMachines = 10000;
constexpr int kOrganizations = 50;
constexpr int kKeys = 200;
constexpr int kEvents = 20000;
// A fixed instant stands in for the current time, so every run sees the same ages: licenses end a
// year after it and machines were last seen between 0 and 89 days before it.
constexpr int64_t kNow = 1797145624;
constexpr int64_t kDay = 86400;

// Maps any counter onto one of 50 organization names by remainder. For example, pool 73 and key
// 123 both give "Organization 23", and machine 1073, which sits in pool 73, shares its pool's
// organization.
std::string organization(int n) {
    return "Organization " + std::to_string(n % kOrganizations);
}

// Pools of 20 machines each (every machine holds one activation), machines
// seen from today back to 90 days ago, keys and an audit trail.
void fill(Database& db) {
    // All of roughly 42,200 inserts (2 per pool, 2 per machine, 200 keys, 20,000 events) go into
    // one write transaction, committed once at the end.
    db.beginWrite();
    for (int p = 0; p < kPools; ++p) {
        // Pool ids run from "10000" to "10999". The names hold angle brackets, double quotes and a
        // non-ASCII letter, so the page has text to escape.
        std::string id = std::to_string(10000 + p);
        db.query("INSERT INTO pools (id, name, organization) VALUES ($1, $2, $3)",
                 {id, "Pool <" + id + "> \"édition\"", organization(p)});
        // Quantity cycles through 22 to 26. The consumed count is 10, which is the number of
        // machines each pool receives below.
        db.query(
            "INSERT INTO pool_products (pool_id, product_id, name, quantity, consumed, reserved, support_id, "
            "grade, version, start_time, end_time) VALUES ($1, '1001', 'Kelmo OS', $2, $3, 0, 'KS', "
            "'base', '1.0', 0, $4)",
            {id, int64_t{22 + p % 5}, int64_t{kMachines / kPools}, kNow + 365 * kDay});
    }
    for (int m = 0; m < kMachines; ++m) {
        char uuid[40];
        // The machine number is zero-padded to 12 digits, so m = 7 ends in "-000000000007". The 36
        // characters plus the terminator fit the 40-byte buffer.
        std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", m);
        // Machine m lands in pool m % 1000, so each pool gets exactly 10 machines. For example,
        // pool "10005" holds machines 5, 1005, …, 9005.
        int pool = m % kPools;
        db.query(
            "INSERT INTO machines (uuid, name, organization, user_name, registered, token_hash, "
            "repository_secret_hash, last_seen, registered_by) VALUES ($1, $2, $3, 'demo', $4, $5, 'x', $6, "
            "'user')",
            {std::string(uuid), "host-" + std::to_string(m), organization(pool), kNow - 100 * kDay,
             "t" + std::to_string(m), kNow - (m % 90) * kDay});
        // Each machine holds one activation. Its serial is 10^15 + m, which gives 16-digit
        // serials, and it points at the same pool id the machine was assigned to above.
        db.query(
            "INSERT INTO activations (serial, machine_uuid, pool_id, product_id, product_name, start_time, "
            "end_time, support_id, grade, version, issued) VALUES ($1, $2, $3, '1001', 'Kelmo OS', 0, $4, "
            "'KS', 'base', '1.0', $5)",
            {std::to_string(1000000000000000LL + m), std::string(uuid), std::to_string(10000 + pool),
             kNow + 365 * kDay, kNow});
    }
    for (int k = 0; k < kKeys; ++k)
        db.query(
            "INSERT INTO activation_keys (name, organization, secret_hash, pools, max_uses, uses, expires, "
            "revoked, created) VALUES ($1, $2, $3, '', 100, 7, 0, 0, $4)",
            {"key-" + std::to_string(k), organization(k), "s" + std::to_string(k), kNow});
    // Events carry times kNow − 20000 through kNow − 1, one second apart.
    for (int e = 0; e < kEvents; ++e)
        db.query(
            "INSERT INTO events (time, actor, action, object, detail, organization) VALUES ($1, 'user demo', "
            "'machine.register', $2, 'registered', $3)",
            {kNow - kEvents + e, "m" + std::to_string(e), organization(e)});
    db.commit();
}

struct Fleet {
    // The process id in the folder name keeps concurrent runs from sharing or deleting each
    // other's database.
    fs::path folder = fs::temp_directory_path() / ("kelmo-admin-page-bench-" + std::to_string(::getpid()));
    std::unique_ptr<Database> db;
    Fleet() {
        fs::remove_all(folder);
        fs::create_directories(folder);
        db = server::openDatabase({server::Dialect::Sqlite, (folder / "licenses.db").string()});
        // A result from migrate that tests true stops the run before any data is written.
        if (server::migrate(*db)) std::abort();
        fill(*db);
    }
    ~Fleet() {
        // The database handle is released before the folder is removed, so its file is closed
        // first.
        db.reset();
        fs::remove_all(folder);
    }
};

// A function-local static builds the fleet once, on first use. All three benchmarks share it, and
// it is torn down at program exit.
Fleet& fleet() {
    static Fleet made;
    return made;
}

void BM_OverviewFigures(benchmark::State& state) {
    Database& db = *fleet().db;
    // Only the queries are timed here; the returned figures are kept from being optimized away.
    for (auto _ : state) benchmark::DoNotOptimize(server::readOverview(db, kNow, "alice"));
}
BENCHMARK(BM_OverviewFigures)->Unit(benchmark::kMillisecond);

void BM_OverviewHtml(benchmark::State& state) {
    // The figures are read once, outside the loop, so only the German HTML building is timed.
    server::Overview overview = server::readOverview(*fleet().db, kNow, "alice");
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string page = server::overviewPage(overview, server::PageLanguage::German);
        bytes = page.size();
        benchmark::DoNotOptimize(page);
    }
    // Reports the size of the last page built. Every iteration renders the same figures, so every
    // page has that size.
    state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OverviewHtml)->Unit(benchmark::kMillisecond);

// Times queries and English HTML together, as one request for the page would do them.
void BM_OverviewPage(benchmark::State& state) {
    Database& db = *fleet().db;
    for (auto _ : state) {
        std::string page =
            server::overviewPage(server::readOverview(db, kNow, "alice"), server::PageLanguage::English);
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_OverviewPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
