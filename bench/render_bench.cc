// Cost of rendering a large pool map as text and as JSON, each against a
// baseline that writes the same bytes by a plain fmt::format_to loop.
//
// The renderers write to standard output, which main() points at /dev/null;
// the baselines format into a memory buffer and write it there with one
// fwrite. Before timing, each baseline's bytes are checked against the
// renderer's, so the comparison is honest.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <ext/stdio_filebuf.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "output/json_renderer.h"
#include "output/text_renderer.h"

namespace {

using KelmoSubscription::PoolMap;
using KelmoSubscription::ProductStatus;

// makePools puts ten consecutive products in each pool. For example, 1000 products give pools
// "1000" to "1099".
constexpr int kProductsPerPool = 10;

// A mix of what the service sends: activated products with dates, others
// with counts, names with non-ASCII letters, now and then a quote to escape.
ProductStatus makeProduct(int index) {
    ProductStatus product;
    // Every third product (index 0, 3, 6, …) is activated (code 0) and the rest are not. Every
    // seventh name carries quotes to escape.
    product.code = index % 3 == 0 ? 0 : 1;
    product.id = std::to_string(100000 + index);
    product.name =
        index % 7 == 0 ? "Kelmo \"Édition\" Server" : "Kelmo OS Server édition " + std::to_string(index % 5);
    // Serials step by 7919 from 9,000,000,000, so index 2 gives "SN9000015838".
    product.serial = "SN" + std::to_string(9000000000LL + index * 7919LL);
    product.licenseStartDate = 1700000000 + index;
    product.licenseEndDate = 1800000000 + index;
    product.parameters = {{"consumed", std::to_string(index % 4)},
                          {"grade", index % 2 == 0 ? "base" : "max"},
                          {"quantity", "10"},
                          {"support_id", "SUP-" + std::to_string(index)},
                          {"version", "4.2"}};
    return product;
}

PoolMap makePools(int products) {
    PoolMap pools;
    for (int index = 0; index < products; ++index) {
        // The pool id is the product index divided by 10, plus 1000, written as decimal text.
        pools[std::to_string(1000 + index / kProductsPerPool)].push_back(makeProduct(index));
    }
    return pools;
}

// These words, and those of gradeWord, must match the text renderer's, or sameBytes rejects the
// run.
const char* activationWord(int32_t code) {
    return code == 0 ? "Activated" : "Not activated";
}

const char* gradeWord(const std::string& grade) {
    return grade == "base" ? "Base" : grade == "max" ? "Max" : grade == "medium" ? "Medium" : "Unknown";
}

// Uses the reentrant localtime_r. Dates are shown in the process's local time zone, the same for
// renderer and baseline within one run.
std::tm localTime(int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&time, &local);
    return local;
}

// Puts a blank line between pools and between products, with none after the last. Activated
// products show serial, support id, dates and version; the others show quantity minus consumed,
// e.g. 10 − 3 = 7. parameters.at throws for a missing key; makeProduct sets all five.
void textBaseline(fmt::memory_buffer& out, const PoolMap& pools) {
    bool firstPool = true;
    for (const auto& [poolId, products] : pools) {
        if (!firstPool) out.push_back('\n');
        firstPool = false;
        fmt::format_to(fmt::appender(out), "Pool ID: {}\n", poolId);
        bool firstProduct = true;
        for (const auto& p : products) {
            if (!firstProduct) out.push_back('\n');
            firstProduct = false;
            // One appender serves every format_to call for this product, each call appending at
            // the buffer's end.
            auto it = fmt::appender(out);
            fmt::format_to(it, "  Product ID: {}\n  Product name: {}\n  Activation Status: {}\n", p.id,
                           p.name, activationWord(p.code));
            const auto& parameters = p.parameters;
            if (p.code == 0) {
                fmt::format_to(it, "  Serial number: {}\n  Support ID: {}\n", p.serial,
                               parameters.at("support_id"));
                fmt::format_to(it, "  License start date: {:%Y-%m-%d %H:%M:%S}\n",
                               localTime(p.licenseStartDate));
                fmt::format_to(it, "  License end date: {:%Y-%m-%d %H:%M:%S}\n", localTime(p.licenseEndDate));
                fmt::format_to(it, "  Version: {}\n", parameters.at("version"));
            } else {
                fmt::format_to(it, "  Available activations: {}\n",
                               std::atoi(parameters.at("quantity").c_str()) -
                                   std::atoi(parameters.at("consumed").c_str()));
            }
            fmt::format_to(it, "  Security mode: {}\n", gradeWord(parameters.at("grade")));
        }
    }
}

// Writes each product's keys in one fixed order. Strings go through appendJsonString, and numbers
// are written bare.
void jsonBaseline(fmt::memory_buffer& out, const PoolMap& pools) {
    auto it = fmt::appender(out);
    out.push_back('[');
    bool firstPool = true;
    for (const auto& [poolId, products] : pools) {
        if (!firstPool) out.push_back(',');
        firstPool = false;
        // In fmt format strings "{{" and "}}" produce literal braces.
        fmt::format_to(it, "{{\"poolId\":");
        appendJsonString(out, poolId);
        fmt::format_to(it, ",\"products\":[");
        bool firstProduct = true;
        for (const auto& p : products) {
            if (!firstProduct) out.push_back(',');
            firstProduct = false;
            fmt::format_to(it, "{{\"errorCode\":{},\"id\":", p.code);
            appendJsonString(out, p.id);
            fmt::format_to(it,
                           ",\"licenseEndDate\":{},\"licenseStartDate\":{},\"message\":", p.licenseEndDate,
                           p.licenseStartDate);
            // makeProduct never sets message, so this writes whatever a default ProductStatus
            // holds.
            appendJsonString(out, p.message);
            fmt::format_to(it, ",\"name\":");
            appendJsonString(out, p.name);
            fmt::format_to(it, ",\"parameters\":{{");
            bool firstParameter = true;
            for (const auto& [key, value] : p.parameters) {
                if (!firstParameter) out.push_back(',');
                firstParameter = false;
                appendJsonString(out, key);
                out.push_back(':');
                appendJsonString(out, value);
            }
            fmt::format_to(it, "}},\"serial\":");
            appendJsonString(out, p.serial);
            fmt::format_to(it, ",\"type\":\"ProductStatus\"}}");
        }
        fmt::format_to(it, "]}}");
    }
    fmt::format_to(it, "]\n");
}

// Writes the whole buffer with one fwrite and flushes it, so the baseline pays for reaching the
// output as well.
void writeToStdout(const fmt::memory_buffer& out) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// What a renderer writes, caught by pointing stdout at a memory stream for a moment.
template <typename Render>
std::string rendered(Render render) {
    char* data = nullptr;
    size_t size = 0;
    std::FILE* const saved = stdout;
    stdout = open_memstream(&data, &size);
    render();
    std::fclose(stdout);
    stdout = saved;
    std::string text(data, size);
    // open_memstream's buffer is heap-allocated and belongs to the caller, so it is freed here
    // after copying.
    std::free(data);
    return text;
}

template <typename Baseline>
std::string baselineBytes(Baseline baseline, const PoolMap& pools) {
    fmt::memory_buffer out;
    baseline(out, pools);
    return fmt::to_string(out);
}

// Checked once per benchmark, outside the timed loop.
template <typename Render, typename Baseline>
bool sameBytes(benchmark::State& state, const PoolMap& pools, Render render, Baseline baseline) {
    // On a mismatch SkipWithError marks the benchmark, and each caller returns before its timed
    // loop.
    if (rendered([&] { render(pools); }) == baselineBytes(baseline, pools)) return true;
    state.SkipWithError("the baseline does not write the renderer's bytes");
    return false;
}

void textRenderer(benchmark::State& state) {
    const PoolMap pools = makePools(static_cast<int>(state.range(0)));
    if (!sameBytes(state, pools, printPools, textBaseline)) return;
    for (auto _ : state) printPools(pools);
    // Flushes bytes still buffered in stdout after the timed loop, so none of them spill into the
    // next benchmark's timing.
    std::fflush(stdout);
}

void textFormatLoop(benchmark::State& state) {
    const PoolMap pools = makePools(static_cast<int>(state.range(0)));
    if (!sameBytes(state, pools, printPools, textBaseline)) return;
    for (auto _ : state) {
        // A fresh buffer each iteration, so every pass starts empty and pays for its own growth,
        // as the renderer does.
        fmt::memory_buffer out;
        textBaseline(out, pools);
        writeToStdout(out);
    }
}

void jsonRenderer(benchmark::State& state) {
    const PoolMap pools = makePools(static_cast<int>(state.range(0)));
    if (!sameBytes(state, pools, printJsonPools, jsonBaseline)) return;
    for (auto _ : state) printJsonPools(pools);
}

void jsonFormatLoop(benchmark::State& state) {
    const PoolMap pools = makePools(static_cast<int>(state.range(0)));
    if (!sameBytes(state, pools, printJsonPools, jsonBaseline)) return;
    for (auto _ : state) {
        fmt::memory_buffer out;
        jsonBaseline(out, pools);
        writeToStdout(out);
    }
}

// 1000, 10000 and 100000 products, which is 100, 1000 and 10000 pools.
void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}

BENCHMARK(textRenderer)->Apply(sizes);
BENCHMARK(textFormatLoop)->Apply(sizes);
BENCHMARK(jsonRenderer)->Apply(sizes);
BENCHMARK(jsonFormatLoop)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // The report goes to the original standard output; what is rendered goes to /dev/null.
    std::cout.flush();
    // The report's descriptor is duplicated before stdout is redirected, so the report keeps the
    // original destination. cout is flushed first so nothing pending goes the wrong way.
    const int reportFd = dup(STDOUT_FILENO);
    // stdio_filebuf, a libstdc++ extension, wraps the duplicated descriptor so it can serve as an
    // ostream.
    __gnu_cxx::stdio_filebuf<char> reportBuffer(reportFd, std::ios::out);
    std::ostream report(&reportBuffer);
    // From here on, everything written through stdout, rendered text included, goes to /dev/null.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

    benchmark::ConsoleReporter reporter;
    // The reporter writes to the saved stream instead of the now-discarded stdout.
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Flushes the report before main returns.
    report.flush();
    return 0;
}
