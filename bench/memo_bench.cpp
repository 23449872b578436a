// The memo file under texts that are replaced again and again, as Update User Info writes
// them: 30 changes of 1 to 7 MiB over three users, each followed by the compaction check that
// the server makes. Reports the time of the 30 changes and the largest memo file seen.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "xbase/Code4.h"

namespace {

// The field table for the benchmark table: each change rewrites only the memo field "userinfo",
// and the final all-null entry closes the array.
const Field4info kFields[] = {
    {"email", 'C', 100, 0}, {"infover", 'N', 10, 0}, {"userinfo", 'M', 0, 0}, {nullptr, 0, 0, 0}};
constexpr int kUsers = 3;
constexpr int kChanges = 30;
constexpr size_t kMiB = 1024 * 1024;

off_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void BM_ReplacedLargeMemos(benchmark::State& state) {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the trailing XXXXXX in place, so after the call folder holds the real
    // directory name, and the table and memo paths below are built from it.
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/memo-bench-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr)
        std::abort();
    const std::string path = folder + "/presendo.wdb";
    const std::string memo = folder + "/presendo.wdm";
    Code4 c4;
    c4.init();
    c4.lockEnforce = 1;
    c4.accessMode = XB_ACCESS_EXCLUSIVE;
    Data4* d4 = d4create(&c4, path.c_str(), kFields);
    // The table is created under exclusive access, then the mode is set to shared for every later
    // d4open, as the server opens it.
    c4.accessMode = XB_ACCESS_SHARED;
    for (int i = 0; i < kUsers; ++i) {
        d4appendStart(d4, 0);
        d4blank(d4);
        d4field(d4, "email")->assign("user" + std::to_string(i));
        d4append(d4);
    }
    d4close(d4);

    // A fixed seed draws the same sequence of text sizes on every run, so runs can be compared.
    std::mt19937 random(19);
    off_t largest = 0;
    uint64_t written = 0;
    for (auto _ : state) {
        for (int i = 0; i < kChanges; ++i) {
            // The size is 1 to 7 MiB: a draw of 12 gives 12 % 7 = 5, so 6 MiB. The fill letter
            // cycles through a to z with i.
            const std::string text((1 + random() % 7) * kMiB, static_cast<char>('a' + i % 26));
            d4 = d4open(&c4, path.c_str());
            d4top(d4);
            // The change goes to user i % 3: i = 4 skips one record from the top to the second
            // user, while i = 0, 3, 6 stay on the first record.
            if (i % kUsers != 0)
                d4skip(d4, i % kUsers);
            d4lock(d4, d4recNo(d4));
            d4field(d4, "userinfo")->assign(text);
            // The compaction check runs after every change, and the size is taken after d4close,
            // so it counts what reached the file.
            d4compactMemo(d4);
            d4close(d4);
            written += text.size();
            // largest is never reset between iterations, so it reports the peak over all of them.
            largest = std::max(largest, SizeOf(memo));
        }
    }
    state.counters["largest_memo_MiB"] = static_cast<double>(largest) / kMiB;
    state.counters["final_memo_MiB"] = static_cast<double>(SizeOf(memo)) / kMiB;
    // written grows across iterations, and kAvgIterations divides it by their number, giving the
    // MiB written per run of 30 changes.
    state.counters["texts_MiB"] =
        benchmark::Counter(static_cast<double>(written) / kMiB, benchmark::Counter::kAvgIterations);
    code4initUndo(&c4);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_ReplacedLargeMemos)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
