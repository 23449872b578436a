// Cost of building and reading packet bodies: a 16 MiB body written one integer at a time must
// grow in linear time, and reading integers and strings back must not copy the body.
#include <benchmark/benchmark.h>

#include <string>

#include "core/CPacket.h"

namespace {

constexpr uint32_t kBodyBytes = 16u << 20;

void BM_WriteInt16MiB(benchmark::State& state) {
    for (auto _ : state) {
        CPacket packet;
        for (uint32_t i = 0; i < kBodyBytes / 4; ++i) {
            packet.WriteInt(i);
        }
        benchmark::DoNotOptimize(packet.GetData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBodyBytes);
}
BENCHMARK(BM_WriteInt16MiB)->Unit(benchmark::kMillisecond);

// Bodies of growing size: time per byte stays flat when growth is linear.
void BM_WriteIntBody(benchmark::State& state) {
    const auto nBytes = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        CPacket packet;
        for (uint32_t i = 0; i < nBytes / 4; ++i) {
            packet.WriteInt(i);
        }
        benchmark::DoNotOptimize(packet.GetData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * nBytes);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WriteIntBody)->RangeMultiplier(4)->Range(1 << 12, 1 << 24)->Complexity(benchmark::oN);

void BM_ReadInt16MiB(benchmark::State& state) {
    CPacket packet;
    for (uint32_t i = 0; i < kBodyBytes / 4; ++i) {
        packet.WriteInt(i);
    }
    for (auto _ : state) {
        packet.Seek(0, CPacket::begin);
        uint32_t nSum = 0;
        for (uint32_t i = 0; i < kBodyBytes / 4; ++i) {
            uint32_t nValue = 0;
            packet.ReadInt(nValue);
            nSum += nValue;
        }
        benchmark::DoNotOptimize(nSum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBodyBytes);
}
BENCHMARK(BM_ReadInt16MiB)->Unit(benchmark::kMillisecond);

// Strings of the given length, as a list of users with their messages would carry them.
void BM_ReadString(benchmark::State& state) {
    const std::string strField(static_cast<size_t>(state.range(0)), 'x');
    CPacket packet;
    uint32_t nStrings = 0;
    while (packet.GetLength() < kBodyBytes) {
        packet.WriteString(strField);
        ++nStrings;
    }
    std::string str;
    for (auto _ : state) {
        packet.Seek(0, CPacket::begin);
        for (uint32_t i = 0; i < nStrings; ++i) {
            packet.ReadString(str);
        }
        benchmark::DoNotOptimize(str.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * packet.GetLength());
}
BENCHMARK(BM_ReadString)->Arg(16)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
