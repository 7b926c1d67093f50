// A remote run's record filed with 1,000,000 I-t points (idx, t, v_mon, i),
// beside a floor measured in the same run: the same doubles appended to a
// plain std::vector<double>.
//
// Printed at the end: the heap bytes a filed point takes against the
// vector's, the time to file one point through the run's reporter (lock,
// table append) against one vector append of its four values, and the time
// of a 500-point page at the end of the run and of a 500-point decimation of
// the whole run, each against the floor of appending the doubles it reads
// (500 points for the page, every point for the decimation).
//
// Targets (ours): a filed point at most 1.5 times the vector's bytes and at
// most 3 times its append; a page at the end at most 50 times the cost of
// appending its 500 points (a page must not cost in the order of the run);
// a decimation at most the cost of appending every point once.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench_verdict.hpp"
#include "remote/remote_tools.hpp"

using namespace tamso;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t N = 1000000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Heap bytes in use, the blocks malloc maps on their own included.
std::size_t heap_in_use() {
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

PointRecord it_point(std::int64_t k) {
    PointRecord pt = Record::object();
    pt["idx"] = k;
    pt["t"] = 0.001 * static_cast<double>(k);
    pt["v_mon"] = 0.5 + 1e-6 * std::sin(0.3 * static_cast<double>(k));
    pt["i"] = 1e-6 * std::sin(0.001 * static_cast<double>(k));
    return pt;
}

struct Figures {
    double file_s = 0, floor_file_s = 0;         // per point
    double bytes = 0, floor_bytes = 0;           // per point
    double page_s = 0, floor_page_s = 0;         // per page
    double decimate_s = 0, floor_decimate_s = 0; // per decimation
    bool set = false;
};
Figures g;

constexpr std::int64_t BATCH = 1000;

// One batch of points, built before either side is timed: the records the
// reporter files and the doubles the floor appends.
struct Batch {
    std::vector<PointRecord> records;
    std::vector<double> values;
    void fill(std::int64_t from, std::int64_t to) {
        records.clear();
        values.clear();
        for (std::int64_t k = from; k < to; ++k) {
            records.push_back(it_point(k));
            const PointRecord& pt = records.back();
            values.push_back(static_cast<double>(pt["idx"].get<std::int64_t>()));
            values.push_back(pt["t"].get<double>());
            values.push_back(pt["v_mon"].get<double>());
            values.push_back(pt["i"].get<double>());
        }
    }
};

// Appends the doubles of points [from, to) to `v`; the seconds the appends took.
double vector_floor(std::vector<double>& v, std::int64_t from, std::int64_t to) {
    Batch b;
    double took = 0;
    for (std::int64_t k = from; k < to; k += BATCH) {
        b.fill(k, std::min(to, k + BATCH));
        const auto t0 = Clock::now();
        for (double x : b.values) v.push_back(x);
        took += seconds_since(t0);
    }
    return took;
}

void BM_RemoteRecordOfAMillionPoints(benchmark::State& state) {
    for (auto _ : state) {
        // The floor: the same doubles into a plain vector.
        std::size_t heap0 = heap_in_use();
        std::vector<double> plain;
        const double floor_s = vector_floor(plain, 0, N);
        const double floor_bytes = static_cast<double>(heap_in_use() - heap0) / N;
        benchmark::DoNotOptimize(plain.data());

        // The record, filed point by point through its reporter.
        RunRegistry reg;
        const Prepared prepared = prepare("it", tamso::Record::parse(R"({"dt": 0.001, "duration": 1000})"));
        auto rec = reg.begin(prepared);
        auto rep = reg.reporter(rec);
        double file_s = 0;
        std::size_t filed_bytes = 0;
        Batch b;
        for (std::int64_t k = 0; k < N; k += BATCH) {
            b.fill(k, std::min(N, k + BATCH));
            heap0 = heap_in_use();
            const auto t0 = Clock::now();
            for (const auto& pt : b.records) rep->point(pt);
            file_s += seconds_since(t0);
            filed_bytes += heap_in_use() - heap0;
        }
        const double bytes = static_cast<double>(filed_bytes) / N;

        // A page at the end and a decimation of the whole run, median of 5.
        std::vector<double> pages, decimations;
        for (int r = 0; r < 5; ++r) {
            auto t0 = Clock::now();
            const Record pg = reg.data(rec->run_id, N - PAGE_MAX, static_cast<double>(PAGE_MAX));
            pages.push_back(seconds_since(t0));
            benchmark::DoNotOptimize(pg.size());
            t0 = Clock::now();
            const Record dec = reg.data(rec->run_id, 0, static_cast<double>(PAGE_MAX), static_cast<double>(PAGE_MAX));
            decimations.push_back(seconds_since(t0));
            benchmark::DoNotOptimize(dec.size());
        }
        std::sort(pages.begin(), pages.end());
        std::sort(decimations.begin(), decimations.end());
        std::vector<double> scratch;
        const double floor_page = vector_floor(scratch, N - PAGE_MAX, N);

        g.file_s = file_s / N;
        g.floor_file_s = floor_s / N;
        g.bytes = bytes;
        g.floor_bytes = floor_bytes;
        g.page_s = pages[2];
        g.floor_page_s = floor_page;
        g.decimate_s = decimations[2];
        g.floor_decimate_s = floor_s;
        g.set = true;
        state.SetIterationTime(file_s);
        reg.finish(rec, true, false);
    }
    state.counters["bytes_per_point"] = g.bytes;
    state.counters["file_ratio"] = g.file_s / g.floor_file_s;
}

}  // namespace

BENCHMARK(BM_RemoteRecordOfAMillionPoints)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    benchverdict::Verdict verdict;
    if (!g.set) {
        verdict.print("remote run record", "at most 1.5x the vector's bytes");
        return 0;
    }
    std::printf("memory: %.1f B/point filed, floor %.1f B/point in a plain vector, ratio %.2f\n", g.bytes,
                g.floor_bytes, g.bytes / g.floor_bytes);
    std::printf("filing: %.3f us/point, floor %.3f us/point, ratio %.2f\n", g.file_s * 1e6, g.floor_file_s * 1e6,
                g.file_s / g.floor_file_s);
    std::printf("500-point page at the end: %.3f ms, floor %.3f ms (500 points appended), ratio %.2f\n",
                g.page_s * 1e3, g.floor_page_s * 1e3, g.page_s / g.floor_page_s);
    std::printf("500-point decimation of %lld points: %.1f ms, floor %.1f ms (every point appended), ratio %.2f\n",
                static_cast<long long>(N), g.decimate_s * 1e3, g.floor_decimate_s * 1e3,
                g.decimate_s / g.floor_decimate_s);
    auto add = [&](const char* what, double ratio, double target) {
        verdict.add(benchverdict::fmt("%s %.2fx", what, ratio), benchverdict::fmt("at most %.1fx", target),
                    ratio <= target);
    };
    add("bytes", g.bytes / g.floor_bytes, 1.5);
    add("filing", g.file_s / g.floor_file_s, 3.0);
    add("page", g.page_s / g.floor_page_s, 50.0);
    add("decimation", g.decimate_s / g.floor_decimate_s, 1.0);
    verdict.print("remote run record of a million points against a plain vector", "at most 1.5x the vector's bytes");
    return 0;
}
