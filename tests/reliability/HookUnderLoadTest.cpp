// The database error hook ends the process while other threads are busy: the status port is
// polled, requests arrive on the command port, and one of them meets an engine error. The end
// must not destroy what those threads still use (the log queue and its lock, the tables' lock):
// under the sanitizer build a use after free or a lock on a destroyed mutex would show, and in
// every build the process must end with code 0 after logging the error, within its bound.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/CommandCodes.h"
#include "core/WireFormat.h"
#include "reliability/ReliabilityUtil.h"
#include "server/data/CBoardDatabase.h"
#include "server/process/CommandThread.h"
#include "server/process/ServerGlobals.h"
#include "server/process/StatusThread.h"

namespace {

using namespace std::chrono_literals;

// A monitor on one connection to the status port: it asks for lines until told to be quiet,
// then stays connected without asking. While a monitor is connected the status thread neither
// drops queued lines nor, between requests, takes one: the hook's own line is then left for
// the hook to print, whichever moment the error comes at.
void PollStatusUntilQuiet(int nPort, const std::atomic<bool>& bQuiet, std::atomic<bool>& bIdle,
                          std::chrono::steady_clock::time_point deadline) {
    const int fd = ConnectLoopback(nPort);
    std::vector<uint8_t> request(8);
    EncodeLE32(request.data(), STATUS_CHECK_WORD_1);
    EncodeLE32(request.data() + 4, STATUS_CHECK_WORD_2);
    while (fd >= 0 && !bQuiet.load() && std::chrono::steady_clock::now() < deadline) {
        if (!SendAllBytes(fd, request)) {
            break;
        }
        uint8_t buf[STATUS_REPLY_SIZE];
        if (!ReadExactly(fd, buf, sizeof buf, 2000)) {
            break;
        }
    }
    bIdle.store(true);
    std::this_thread::sleep_until(deadline);
    if (fd >= 0) {
        close(fd);
    }
}

// Runs in the death-test child: the status and command loops on free loopback ports, a
// poller and a sender busy on them, then a user table that is no table any more. Only the
// hook ends this child with code 0.
[[noreturn]] void EngineErrorUnderLoad(const std::string& strFolder) {
    // In console mode the hook prints the queued lines; they go to stderr for the test to see.
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    g_bConsole.store(1);
    if (!BuildBoardInProcess(strFolder)) {
        std::fprintf(stderr, "no board\n");
        _exit(2);
    }
    // Everything the threads use lives until the process ends, however it ends.
    static CEvent statusStop(true, false), statusDone(true, false);
    static CEvent commandStop(true, false), commandDone(true, false);
    static std::atomic<int> nStatusPort{0}, nCommandPort{0};
    std::thread([] {
        RunStatusLoop(0, statusStop, statusDone, [](int nPort) { nStatusPort.store(nPort); });
    }).detach();
    CommandLoopOptions options;
    options.nPort = 0;
    options.nAddress = INADDR_LOOPBACK;
    options.onListening = [](int nPort) { nCommandPort.store(nPort); };
    std::thread([options] { RunCommandLoop(options, commandStop, commandDone); }).detach();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((nStatusPort.load() == 0 || nCommandPort.load() == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    static std::atomic<bool> bPollQuiet{false}, bPollIdle{false};
    std::thread([deadline] {
        PollStatusUntilQuiet(nStatusPort.load(), bPollQuiet, bPollIdle, deadline);
    }).detach();
    std::thread([deadline] {
        for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
            const int fd = ConnectTo("127.0.0.1", nCommandPort.load());
            if (fd >= 0) {
                ExchangeOn(fd,
                           CRequest(CMD_SET_USER_STATUS)
                               .Str("user@rel.test")
                               .Int(n % 2)
                               .Str("load " + std::to_string(n))
                               .Str("desk")
                               .Bytes(),
                           2000);
                close(fd);
            }
        }
    }).detach();
    std::this_thread::sleep_for(300ms);
    bPollQuiet.store(true);
    while (!bPollIdle.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // The version byte of no table: the next open of the user table is an engine error.
    const int fd = open((strFolder + "/presendo.wdb").c_str(), O_WRONLY);
    const char zero = 0;
    if (fd < 0 || pwrite(fd, &zero, 1, 0) != 1) {
        _exit(4);
    }
    close(fd);
    std::this_thread::sleep_until(deadline);
    std::fprintf(stderr, "no engine error\n");
    _exit(3);
}

TEST(HookUnderLoadTest, AnEngineErrorWhileThreadsServeEndsTheProcessCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CScratchDir dir("hook-under-load", true);
    EXPECT_EXIT(EngineErrorUnderLoad(dir.Path()), ::testing::ExitedWithCode(0),
                "Database Error: File is not a Data File \\(-200\\) - .*/presendo\\.wdb\n");
}

}  // namespace
