// A remote run's record filed with 1,000,000 I-t points (idx, t, v_mon, i),
// beside a floor measured in the same run: the same doubles appended to a
// plain std::vector<double>.
//
// The timed sides go in pairs, in turn (paired.hpp): the filing of each
// 100,000 points beside the vector's appends of the same points, and
// pages and decimations each beside its floor, at least nine pairs and more
// until the median's interval clears its target (BENCH_REMOTE_PAIRS,
// _MAX_PAIRS and _MAX_S bound them); each verdict reads the median of the
// pairs' ratios, printed with its spread and why it stands where it does.
// Every side is work on this one thread, and the goals are about what that
// work costs: the sides are timed on the thread's CPU clock, which a loaded
// machine's preemption does not stretch as it stretches wall time.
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
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_verdict.hpp"
#include "paired.hpp"
#include "remote/remote_tools.hpp"

using namespace tamso;

namespace {

constexpr std::int64_t N = 1000000;

// CPU seconds of this thread, the clock every side is timed on.
double cpu_now() { return benchpair::thread_cpu_s(); }
double seconds_since(double t0) { return cpu_now() - t0; }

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
    benchpair::Spread file, page, decimate;      // the pairs' ratios
    std::string page_stopped, decimate_stopped;  // why no more pairs were taken
    bool set = false;
};
Figures g;

constexpr std::int64_t BATCH = 1000;
constexpr double FILE_TARGET = 3.0, PAGE_TARGET = 50.0, DECIMATE_TARGET = 1.0;
constexpr std::int64_t CHUNK = 100000;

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
        const auto t0 = cpu_now();
        for (double x : b.values) v.push_back(x);
        took += seconds_since(t0);
    }
    return took;
}

void BM_RemoteRecordOfAMillionPoints(benchmark::State& state) {
    for (auto _ : state) {
        // Chunk by chunk of 100,000 points, the record's filing through its
        // reporter beside the floor's appends of the same doubles to a
        // vector of the chunk's own (its growth paid within the chunk, as
        // the record's table pays its own), batch by batch, the two sides
        // in turn (paired.hpp); a chunk's ratio is its filing time over its
        // appending time.
        RunRegistry reg;
        const Prepared prepared = prepare("it", tamso::Record::parse(R"({"dt": 0.001, "duration": 1000})"));
        auto rec = reg.begin(prepared);
        auto rep = reg.reporter(rec);
        double file_s = 0, floor_s = 0;
        std::size_t filed_bytes = 0;
        std::vector<double> file_ratios;
        Batch b;
        for (std::int64_t chunk = 0; chunk < N; chunk += CHUNK) {
            std::vector<double> plain;
            double filed = 0, appended = 0;
            for (std::int64_t k = chunk; k < std::min(N, chunk + CHUNK); k += BATCH) {
                b.fill(k, std::min(N, k + BATCH));
                auto file = [&] {
                    const std::size_t heap0 = heap_in_use();
                    const auto t0 = cpu_now();
                    for (const auto& pt : b.records) rep->point(pt);
                    filed += seconds_since(t0);
                    filed_bytes += heap_in_use() - heap0;
                };
                auto append = [&] {
                    const auto t0 = cpu_now();
                    for (double x : b.values) plain.push_back(x);
                    appended += seconds_since(t0);
                };
                if ((k / BATCH) % 2 == 0) {
                    file();
                    append();
                } else {
                    append();
                    file();
                }
            }
            benchmark::DoNotOptimize(plain.data());
            file_s += filed;
            floor_s += appended;
            if (appended > 0) file_ratios.push_back(filed / appended);
        }
        // The floor's bytes: the same doubles, all of them, in one vector.
        const std::size_t heap0 = heap_in_use();
        std::vector<double> plain;
        vector_floor(plain, 0, N);
        const std::size_t plain_bytes = heap_in_use() - heap0;
        benchmark::DoNotOptimize(plain.data());

        // A page at the end and a decimation of the whole run, each beside
        // its floor in pairs: the page against appending its 500 points,
        // the decimation against appending every point.
        std::vector<double> pages, floor_pages, decimations, floor_decimations;
        const benchpair::Budget budget = benchpair::budget_from_env("BENCH_REMOTE", {9, 41, 60});
        const benchpair::Paired page_pairs = benchpair::until_decided(
            PAGE_TARGET, budget,
            [&] {
                const auto t0 = cpu_now();
                const Record pg = reg.data(rec->run_id, N - PAGE_MAX, static_cast<double>(PAGE_MAX));
                pages.push_back(seconds_since(t0));
                benchmark::DoNotOptimize(pg.size());
                return pages.back();
            },
            [&] {
                std::vector<double> scratch;
                floor_pages.push_back(vector_floor(scratch, N - PAGE_MAX, N));
                return floor_pages.back();
            });
        const benchpair::Paired decimate_pairs = benchpair::until_decided(
            DECIMATE_TARGET, budget,
            [&] {
                const auto t0 = cpu_now();
                const Record dec =
                    reg.data(rec->run_id, 0, static_cast<double>(PAGE_MAX), static_cast<double>(PAGE_MAX));
                decimations.push_back(seconds_since(t0));
                benchmark::DoNotOptimize(dec.size());
                return decimations.back();
            },
            [&] {
                std::vector<double> scratch;
                floor_decimations.push_back(vector_floor(scratch, 0, N));
                return floor_decimations.back();
            });

        g.file_s = file_s / N;
        g.floor_file_s = floor_s / N;
        g.bytes = static_cast<double>(filed_bytes) / N;
        g.floor_bytes = static_cast<double>(plain_bytes) / N;
        g.page_s = benchpair::spread_of(pages).median;
        g.floor_page_s = benchpair::spread_of(floor_pages).median;
        g.decimate_s = benchpair::spread_of(decimations).median;
        g.floor_decimate_s = benchpair::spread_of(floor_decimations).median;
        g.file = benchpair::spread_of(file_ratios);
        g.page = benchpair::spread_of(page_pairs.ratios);
        g.decimate = benchpair::spread_of(decimate_pairs.ratios);
        g.page_stopped = page_pairs.stopped;
        g.decimate_stopped = decimate_pairs.stopped;
        g.set = true;
        state.SetIterationTime(file_s);
        reg.finish(rec, true, false);
    }
    state.counters["bytes_per_point"] = g.bytes;
    state.counters["file_ratio"] = g.file.median;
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
    std::printf("times below are this thread's CPU time\n");
    std::printf("filing: %.3f us/point, floor %.3f us/point; chunk by chunk %s\n", g.file_s * 1e6,
                g.floor_file_s * 1e6, benchpair::text(g.file, "%.2fx").c_str());
    std::printf("500-point page at the end: %.3f ms, floor %.3f ms (500 points appended); %s\n", g.page_s * 1e3,
                g.floor_page_s * 1e3, benchpair::text(g.page, "%.2fx").c_str());
    std::printf("500-point decimation of %lld points: %.1f ms, floor %.1f ms (every point appended); %s\n",
                static_cast<long long>(N), g.decimate_s * 1e3, g.floor_decimate_s * 1e3,
                benchpair::text(g.decimate, "%.2fx").c_str());
    // The bytes are counted, not timed: their one ratio.
    verdict.add(benchverdict::fmt("bytes %.2fx", g.bytes / g.floor_bytes), "at most 1.5x", g.bytes / g.floor_bytes <= 1.5);
    benchpair::add_judged(verdict, "filing", g.file, FILE_TARGET, "%.2fx", "CPU time",
                          benchverdict::fmt("%zu chunks of the million points", g.file.n));
    benchpair::add_judged(verdict, "page", g.page, PAGE_TARGET, "%.2fx", "CPU time", g.page_stopped);
    benchpair::add_judged(verdict, "decimation", g.decimate, DECIMATE_TARGET, "%.2fx", "CPU time",
                          g.decimate_stopped);
    verdict.print("remote run record of a million points against a plain vector", "at most 1.5x the vector's bytes");
    return 0;
}
