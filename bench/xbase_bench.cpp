// Table engine benchmarks on a user table of 10,000 records: a full scan as the data layer's
// loads and lookups do it, and the locked change of one record.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "xbase/Code4.h"

namespace {

const Field4info kUserFields[] = {
    {"email", 'C', 100, 0},  {"fname", 'C', 20, 0},    {"lname", 'C', 20, 0},
    {"password", 'N', 8, 0}, {"deptid", 'N', 10, 0},   {"status", 'L', 0, 0},
    {"message", 'C', 80, 0}, {"datetime", 'N', 10, 0}, {"settings", 'N', 10, 0},
    {"infover", 'N', 10, 0}, {"userinfo", 'M', 0, 0},  {nullptr, 0, 0, 0},
};
constexpr int kRecords = 10000;

// The table, built once in a private folder that is removed at exit.
struct BenchTable {
    std::string folder;
    std::string path;
    Code4 c4;

    BenchTable() {
        const char* tmp = std::getenv("TMPDIR");
        folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/xbase-bench-XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr)
            std::abort();
        path = folder + "/presendo.wdb";
        c4.init();
        c4.lockEnforce = 1;
        c4.accessMode = XB_ACCESS_EXCLUSIVE;
        Data4* d4 = d4create(&c4, path.c_str(), kUserFields);
        c4.accessMode = XB_ACCESS_SHARED;
        for (int i = 0; i < kRecords; ++i) {
            d4appendStart(d4, 0);
            d4blank(d4);
            d4field(d4, "email")->assign("user" + std::to_string(i) + "@example.com");
            d4field(d4, "fname")->assign("First");
            d4field(d4, "lname")->assign("Last");
            d4field(d4, "deptid")->assignLong(34000 + i % 10);
            d4field(d4, "status")->assign("T");
            d4field(d4, "userinfo")->assign(i % 4 ? "" : "Room 12, ext. 345");
            d4append(d4);
        }
        d4close(d4);
    }
    ~BenchTable() {
        code4initUndo(&c4);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

BenchTable& Table() {
    static BenchTable table;
    return table;
}

// Open, scan every record reading the fields a load reads, close.
void BM_FullScan(benchmark::State& state) {
    BenchTable& t = Table();
    for (auto _ : state) {
        Data4* d4 = d4open(&t.c4, t.path.c_str());
        Field4* email = d4field(d4, "email");
        Field4* deptid = d4field(d4, "deptid");
        Field4* userinfo = d4field(d4, "userinfo");
        long n = 0;
        for (int rc = d4top(d4); rc == 0; rc = d4skip(d4, 1), ++n) {
            benchmark::DoNotOptimize(email->str());
            benchmark::DoNotOptimize(f4long(deptid));
            benchmark::DoNotOptimize(f4memoStr(userinfo));
        }
        d4close(d4);
        if (n != kRecords)
            state.SkipWithError("scan did not see every record");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_FullScan)->Unit(benchmark::kMillisecond);

// Open, move to the middle record, lock, refresh, change two fields, unlock, close.
void BM_LockedChange(benchmark::State& state) {
    BenchTable& t = Table();
    long value = 0;
    for (auto _ : state) {
        Data4* d4 = d4open(&t.c4, t.path.c_str());
        d4top(d4);
        d4skip(d4, kRecords / 2 - 1);
        d4lock(d4, d4recNo(d4));
        d4refreshRecord(d4);
        d4field(d4, "datetime")->assignLong(++value);
        d4field(d4, "status")->assign(value % 2 ? "T" : "F");
        d4unlock(d4);
        d4close(d4);
    }
    if (t.c4.errorCode < 0)
        state.SkipWithError("engine error");
}
BENCHMARK(BM_LockedChange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
