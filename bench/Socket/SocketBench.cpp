// Engine building blocks: body-pool allocate+free rate against the number of live bodies, and Read-Q
// framing throughput for 20 KB messages cut into 512-byte and 64 KiB receives.
#include "Socket/AutoLock.h"
#include "Socket/BlockPool.h"
#include "Socket/CompletedReadList.h"
#include "Socket/ReadQueue.h"
#include "Socket/TrackedPool.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace {

using namespace kx;

// 200000 units of 512 bytes leave room for the 50000 live bodies plus the timed pair.
constexpr std::uint32_t kBodyUnits = 200000;
constexpr std::uint32_t kUnit = 512;

// Allocate+free pairs in the body pool while range(0) bodies stay live; range(1) is the pair's size.
void BM_BodyPoolPairs(benchmark::State& state)
{
    CBlockPool pool;
    CTrackedPool bodies;
    // Attach with no node limit tracks every allocation, so Free below can return 1.
    if (pool.Create(kUnit, kBodyUnits) != 1 || bodies.Attach(&pool) != 1) {
        state.SkipWithError("pool");
        return;
    }
    const auto live = static_cast<std::size_t>(state.range(0));
    const auto bytes = static_cast<std::size_t>(state.range(1));
    std::vector<void*> kept;
    // Each kept body takes a unit and a node in the tracked list for the whole run.
    for (std::size_t i = 0; i < live; ++i)
        kept.push_back(bodies.Allocate(kUnit));
    for (auto _ : state) {
        void* p = bodies.Allocate(bytes);
        benchmark::DoNotOptimize(p);
        // Free returns 1 only for a tracked pointer, so any other result stops the run.
        if (bodies.Free(p) != 1) {
            state.SkipWithError("free");
            break;
        }
    }
    state.counters["pairs_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // Releases the kept bodies while the pool still exists.
    bodies.FreeAll();
}
BENCHMARK(BM_BodyPoolPairs)
    ->ArgNames({"live", "bytes"})
    ->Args({1, 512})
    ->Args({10000, 512})
    ->Args({50000, 512})
    ->Args({1, 20000})
    ->Args({10000, 20000})
    ->Args({50000, 20000});

// A stream of 20 KB frames fed in receives of range(0) bytes; the reader takes and releases each.
void BM_Framing(benchmark::State& state)
{
    constexpr std::uint32_t kBody = 20000;
    constexpr int kFrames = 64;
    CCompletedReadList list;
    CReadQueue queue;
    // No trace log is passed; framed messages are read back from `list`.
    queue.Init(nullptr, &list);
    if (list.Create(CCompletedReadList::kDefaultCapacity) != 1 || queue.Create(CReadQueue::kDefaultCapacity) != 1) {
        state.SkipWithError("create");
        return;
    }
    std::vector<std::uint8_t> stream;
    for (int f = 0; f < kFrames; ++f) {
        // 20000 as little-endian bytes is 20 4E 00 00.
        const std::uint8_t prefix[4] = {std::uint8_t(kBody), std::uint8_t(kBody >> 8), 0, 0};
        stream.insert(stream.end(), prefix, prefix + 4);
        for (std::uint32_t i = 0; i < kBody; ++i)
            stream.push_back(std::uint8_t(i * 31 + f));
    }
    const auto cut = static_cast<std::size_t>(state.range(0));
    ReadConnection conn;
    for (auto _ : state) {
        // The stream is 64 × 20004 = 1280256 bytes. A 512-byte cut gives 2500 full receives and
        // one of 256 bytes; a 65536-byte cut gives 19 full receives and one of 35072.
        for (std::size_t at = 0; at < stream.size(); at += cut) {
            const std::size_t size = std::min(cut, stream.size() - at);
            if (queue.Put(2, &conn, stream.data() + at, std::uint32_t(size)) != 1) {
                state.SkipWithError("put");
                return;
            }
        }
        int taken = 0;
        ReadEvent event;
        for (;;) {
            {
                // The guard's scope ends before ReleaseItem, so the item is released outside the
                // read lock.
                CAutoLock guard(list.ReadLock());
                guard.Lock();
                if (!list.TakeReadEvent(event))
                    break;
            }
            // Releasing each item frees its space for the next iteration's puts.
            queue.ReleaseItem(event.item);
            ++taken;
        }
        // Every frame must come out whole in each iteration, whatever the receive size.
        if (taken != kFrames) {
            state.SkipWithError("frames");
            return;
        }
    }
    // Bytes per iteration times the iteration count; kIsRate divides it by the elapsed time.
    const double bytes = double(state.iterations()) * double(stream.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Framing)->ArgName("receive")->Arg(512)->Arg(65536);

} // namespace

BENCHMARK_MAIN();
