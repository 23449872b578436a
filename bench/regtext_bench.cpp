// Cost of reading a registry values file: parsing 20,000, 40,000 and 80,000 lines must take time
// that grows with the lines, not with their square, since every start, settings save and
// settings notice reads the file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "platform/RegText.h"

namespace {

// A values file of nLines lines: values of distinct names of the three kinds, with comments
// and blank lines among them.
std::string ValuesFileOf(long nLines) {
    std::string text;
    char szLine[96];
    for (long i = 0; i < nLines; ++i) {
        switch (i % 4) {
            case 0:
                std::snprintf(szLine, sizeof(szLine), "\"Value %ld\"=dword:%08lx\n", i, i);
                break;
            case 1:
                std::snprintf(szLine, sizeof(szLine), "\"Text %ld\"=\"some text %ld\"\n", i, i);
                break;
            case 2:
                std::snprintf(szLine, sizeof(szLine), "\"Raw %ld\"=hex:01,02,03,04\n", i);
                break;
            default:
                std::snprintf(szLine, sizeof(szLine), i % 8 == 3 ? "; note %ld\n" : "\n", i);
                break;
        }
        text += szLine;
    }
    return text;
}

void BM_ParseValuesFile(benchmark::State& state) {
    const std::string text = ValuesFileOf(state.range(0));
    for (auto _ : state) {
        CValuesFile file = ParseValuesFile(text);
        benchmark::DoNotOptimize(file.lines.data());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseValuesFile)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
