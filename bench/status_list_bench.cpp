// Cost per line of the monitor's status list under a burst: one tick's batch of queued lines
// taken and appended to a list that already holds 0 to 2,000 lines. The time per line must stay
// flat in the list's length (a list that lays every line out again for each new one grows with
// it), so that a burst never holds the window thread longer as the list fills.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <string>

#include "monitor/CHorzListBox.h"
#include "monitor/MonitorGlobals.h"
#include "monitor/StatusLineDrain.h"

namespace {

void QueueBatch(int nLines) {
    for (int i = 0; i < nLines; ++i) {
        AddStatusLine("Connection Test: Test Passed - user" + std::to_string(i) + "@example.com");
    }
}

void BM_DrainTickIntoListOf(benchmark::State& state) {
    const int nListLines = static_cast<int>(state.range(0));
    CHorzListBox list;
    list.resize(500, 300);
    list.show();
    QStringList filler;
    for (int i = 0; i < nListLines; ++i) {
        filler << QStringLiteral("Server Notification: line %1 already in the list").arg(i);
    }
    for (auto _ : state) {
        state.PauseTiming();
        list.ResetContent();
        list.AddStrings(filler);
        QCoreApplication::processEvents();
        QueueBatch(kMaxStatusLinesPerTick);
        state.ResumeTiming();
        AppendStatusLines(list, TakeStatusLines(kMaxStatusLinesPerTick));
        QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMaxStatusLinesPerTick);
}
BENCHMARK(BM_DrainTickIntoListOf)
    ->Arg(0)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// The list is a widget: the benchmark runs inside an application on the offscreen platform.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
