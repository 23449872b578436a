// Data-layer benchmarks on boards of many users: the password digest, the full load of the user
// table, the Get Changes reply of a whole board, and a status change and an Update User Info,
// whose costs must not grow with the number of users (the user found through the e-mail index
// and the remembered record, the memo file's live bytes kept by the server).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/BoardBenchSupport.h"
#include "core/CPacket.h"
#include "server/data/PasswordDigest.h"
#include "server/handlers/RequestHandler.h"

namespace {

// Points g_Database at a board of nUsers users with the user information strUserInfo, built on
// first use of that size and information.
void UseBoard(long nUsers, const std::string& strUserInfo = "") {
    static long nCurrent = -1;
    static std::string strCurrent;
    if (nCurrent != nUsers || strCurrent != strUserInfo) {
        bench::BuildBoard(nUsers, strUserInfo);
        nCurrent = nUsers;
        strCurrent = strUserInfo;
    }
}

// The digest of a password as a sign-in or a password change takes it, passwords of the given
// length.
void BM_PasswordDigest(benchmark::State& state) {
    const std::string strKey = "Bench-Key-16-chr";
    const std::string strPassword(static_cast<size_t>(state.range(0)), 'p');
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetPasswordDigest(strKey, UpperCasePassword(strPassword)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PasswordDigest)->Arg(8)->Arg(64);

// The load at the server's start: every record of the user table into the in-memory lists.
void BM_LoadAll(benchmark::State& state) {
    UseBoard(state.range(0));
    for (auto _ : state) {
        g_Database.LoadAll();
    }
    if (!bench::EngineOk() ||
        g_Database.m_Users.GetCount() != static_cast<size_t>(state.range(0))) {
        state.SkipWithError("the load did not see every user");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadAll)->Arg(10000)->Unit(benchmark::kMillisecond);

// The reply to a client that asks for the whole board (since 0, load time 0), built by the
// handler as the command thread calls it, reusing the two packets as the command thread does.
void BM_GetChangesReply(benchmark::State& state) {
    UseBoard(state.range(0));
    CPacket request;
    request.WriteInt(int32_t{0});  // reserved
    request.WriteInt(int32_t{0});  // since
    request.WriteInt(int32_t{0});  // client load time
    CPacket reply;
    for (auto _ : state) {
        request.Seek(0, CPacket::begin);
        reply.Seek(0, CPacket::begin);
        reply.WriteInt(int32_t{4});
        g_RequestHandler.HandleGetChanges(request, reply);
        benchmark::DoNotOptimize(reply.GetLength());
    }
    reply.Seek(4, CPacket::begin);
    int32_t nUsers = 0;
    reply.ReadInt(nUsers);
    if (nUsers != state.range(0)) {
        state.SkipWithError("the reply does not hold every user");
    }
    state.counters["reply_bytes"] = reply.GetLength();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * reply.GetLength());
}
BENCHMARK(BM_GetChangesReply)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The in-memory lookup of a user by e-mail that every request about a user makes (the whole
// answer of a connection test), users taken as the status changes below take them.
void BM_FindByEmail(benchmark::State& state) {
    const long nUsers = state.range(0);
    UseBoard(nUsers);
    std::vector<std::string> emails;
    emails.reserve(static_cast<size_t>(nUsers));
    for (long i = 0; i < nUsers; ++i) {
        emails.push_back(bench::BenchEmail(i));
    }
    constexpr long kStride = 7919;
    long n = 0;
    for (auto _ : state) {
        const CUserInfo* pUser =
            g_Database.m_Users.FindByEmail(emails[static_cast<size_t>((n * kStride) % nUsers)]);
        if (pUser == nullptr) {
            state.SkipWithError("a user was not found");
            break;
        }
        benchmark::DoNotOptimize(pUser);
        ++n;
    }
    state.SetComplexityN(nUsers);
}
BENCHMARK(BM_FindByEmail)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN);

// Runs change(email, n) for the n-th iteration on the users of a board of state.range(0) users,
// visited in a stride that is prime to the board's size, so that even a short run spreads its
// changes over the whole table, as under the load generator's turn-taking. change returns the
// operation's result; any other than RESULT_SUCCESS ends the run with pszFailure.
template <typename Change>
void ChangeUsersInStride(benchmark::State& state, const char* pszFailure, Change change) {
    const long nUsers = state.range(0);
    std::vector<std::string> emails;
    emails.reserve(static_cast<size_t>(nUsers));
    for (long i = 0; i < nUsers; ++i) {
        emails.push_back(bench::BenchEmail(i));
    }
    constexpr long kStride = 7919;  // prime, so prime to every board size that is not a multiple
    long n = 0;
    for (auto _ : state) {
        if (change(emails[static_cast<size_t>((n * kStride) % nUsers)], n) != RESULT_SUCCESS) {
            state.SkipWithError(pszFailure);
            break;
        }
        ++n;
    }
    if (!bench::EngineOk()) {
        state.SkipWithError("engine error");
    }
    state.SetComplexityN(nUsers);
}

// The board sizes whose figures must stay level, in microseconds.
void ThreeBoardSizes(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);
}

// A status change through the data layer with "Status History" on; the figures of the three
// sizes must stay level.
void BM_SetUserStatus(benchmark::State& state) {
    const long nUsers = state.range(0);
    UseBoard(nUsers);
    g_Settings.m_bStatusHistory = 1;
    ChangeUsersInStride(state, "a status change failed", [&](const std::string& email, long n) {
        const int32_t nStatus = (n / nUsers) % 2 == 0 ? 1 : 0;
        return g_Database.SetUserStatus(email, nStatus, "benchmark", "loadgen", 0);
    });
}
BENCHMARK(BM_SetUserStatus)->Apply(ThreeBoardSizes);

// An Update User Info through the data layer on a board whose users all have information of
// the size a board's client keeps (an office, a phone, a note), each change replacing a text
// with one of the same size: the memo file grows by a block a change and is compacted when it
// holds more than twice its live texts. The figures of the three sizes must stay level.
void BM_UpdateUserInfo(benchmark::State& state) {
    const long nUsers = state.range(0);
    UseBoard(nUsers, std::string(200, 'i'));
    const std::string texts[] = {std::string(200, 'a'), std::string(200, 'b')};
    ChangeUsersInStride(state, "an Update User Info failed", [&](const std::string& email, long n) {
        return g_Database.UpdateUserInfo(email, 0, texts[(n / nUsers) % 2]);
    });
}
BENCHMARK(BM_UpdateUserInfo)->Apply(ThreeBoardSizes);

}  // namespace

BENCHMARK_MAIN();
