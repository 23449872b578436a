// Events, the waitable timer and the wait for one of two objects.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "platform/Sync.h"
#include "support/ChildWait.h"
#include "support/JoinOnceDone.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(EventTest, ManualResetStaysSetUntilReset) {
    CEvent ev(true, false);
    EXPECT_EQ(ev.Wait(0), WAIT_TIMEOUT_RESULT);
    ev.Set();
    EXPECT_EQ(ev.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(ev.Wait(10), WAIT_OBJECT_0);
    EXPECT_TRUE(ev.IsSet());
    ev.Reset();
    EXPECT_FALSE(ev.IsSet());
    EXPECT_EQ(ev.Wait(0), WAIT_TIMEOUT_RESULT);
}

TEST(EventTest, AutoResetIsConsumedByOneWait) {
    CEvent ev(false, true);
    EXPECT_EQ(ev.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(ev.Wait(0), WAIT_TIMEOUT_RESULT);
}

TEST(EventTest, WaitWakesWhenAnotherThreadSets) {
    CEvent ev;
    CBoundedThread t([&] {
        std::this_thread::sleep_for(milliseconds(50));
        ev.Set();
    });
    // Woken by the set, long before the timeout.
    const auto start = Clock::now();
    EXPECT_EQ(ev.Wait(60000), WAIT_OBJECT_0);
    EXPECT_LT(Clock::now() - start, milliseconds(30000));
    t.Join();
}

TEST(EventTest, TimedWaitEndsWithTimeout) {
    CEvent ev;
    const auto start = Clock::now();
    EXPECT_EQ(ev.Wait(30), WAIT_TIMEOUT_RESULT);
    EXPECT_GE(Clock::now() - start, milliseconds(25));
}

TEST(WaitableTimerTest, ExpiresOnceAtItsDueTime) {
    CWaitableTimer timer;
    EXPECT_EQ(timer.Wait(0), WAIT_TIMEOUT_RESULT);  // not armed
    timer.SetAbsolute(std::time(nullptr) - 1);      // in the past: expired at once
    EXPECT_EQ(timer.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(timer.Wait(0), WAIT_TIMEOUT_RESULT);  // the expiry was consumed
    timer.SetAbsolute(std::time(nullptr) + 3600);
    EXPECT_EQ(timer.Wait(20), WAIT_TIMEOUT_RESULT);
    timer.Cancel();
    EXPECT_FALSE(timer.IsArmed());
}

TEST(WaitForObjectsTest, StopEventWinsOverTimerWhenBothAreSignalled) {
    CEvent stop;
    CWaitableTimer timer;
    timer.SetAbsolute(std::time(nullptr) - 1);
    stop.Set();
    CWaitable* objects[] = {&stop, &timer};
    EXPECT_EQ(WaitForObjects(objects, 2, INFINITE_WAIT), WAIT_OBJECT_0);
    stop.Reset();
    EXPECT_EQ(WaitForObjects(objects, 2, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForObjects(objects, 2, 10), WAIT_TIMEOUT_RESULT);
}

// A system clock that the test steps: the real one moved by an offset.
std::atomic<long long> g_clockStepSeconds{0};
std::chrono::system_clock::time_point SteppedClock() {
    return std::chrono::system_clock::now() + std::chrono::seconds(g_clockStepSeconds.load());
}

// Puts the stepped clock in for the life of the object.
class CSteppedClockScope {
public:
    CSteppedClockScope() {
        g_clockStepSeconds = 0;
        SetSystemClockSource(SteppedClock);
    }
    ~CSteppedClockScope() { SetSystemClockSource(nullptr); }
    CSteppedClockScope(const CSteppedClockScope&) = delete;
    CSteppedClockScope& operator=(const CSteppedClockScope&) = delete;
};

// Runs the wait on a thread of its own and steps the clock by `stepSeconds` once it waits;
// the wait's result, or nothing when it had not returned after a bound far beyond its own
// time-out (the event then ends it).
std::optional<int> WaitWithClockStep(CEvent& wake, CWaitableTimer& timer, int timeoutMs,
                                     long long stepSeconds) {
    std::promise<void> waiting;
    auto result = std::async(std::launch::async, [&] {
        CWaitable* objects[] = {&wake, &timer};
        waiting.set_value();
        return WaitForObjects(objects, 2, timeoutMs);
    });
    waiting.get_future().wait();
    std::this_thread::sleep_for(milliseconds(20));  // into the wait, most likely
    g_clockStepSeconds = stepSeconds;
    const bool bReturned = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!bReturned) {
        wake.Set();
    }
    const int value = result.get();
    return bReturned ? std::optional<int>(value) : std::nullopt;
}

TEST(WaitClockTest, ASystemClockSteppedBackNeitherStretchesATimeOutNorFiresATimer) {
    const CSteppedClockScope scope;
    CEvent wake;
    CWaitableTimer timer;
    timer.SetAbsolute(std::time(nullptr) + 3600);  // an armed timer takes part in the wait
    EXPECT_EQ(WaitWithClockStep(wake, timer, 300, -3600), WAIT_TIMEOUT_RESULT)
        << "the time-out was stretched by the step";
    EXPECT_TRUE(timer.IsArmed());
}

TEST(WaitClockTest, ATimerExpiresWhenTheSystemClockIsSteppedPastItsDueTime) {
    const CSteppedClockScope scope;
    CEvent wake;
    CWaitableTimer timer;
    timer.SetAbsolute(std::time(nullptr) + 3600);
    EXPECT_EQ(WaitWithClockStep(wake, timer, INFINITE_WAIT, 7200), WAIT_OBJECT_0 + 1);
}

// Takes the section and, holding it, takes it again. The lock checks know no re-entrant lock,
// so they skip this one function.
void TakeTwice(CCriticalSection& cs) NO_THREAD_SAFETY_ANALYSIS {
    CSingleLock outer(cs);
    CSingleLock inner(cs);
}

// A thread that holds the section takes it again at once. The two locks are taken in a child
// process, so that a lock that never returns ends in a bounded failure, not a hung test.
TEST(CriticalSectionTest, IsReentrantForItsThread) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CCriticalSection cs;
        TakeTwice(cs);
        _exit(0);
    }
    int status = 0;
    ASSERT_TRUE(WaitForChild(pid, status, std::chrono::seconds(20)))
        << "the second lock of the holding thread did not return within 20 s";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
