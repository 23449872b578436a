// Events, the waitable timer and the wait for one of two objects.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Sync.h"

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
    std::thread t([&] {
        std::this_thread::sleep_for(milliseconds(50));
        ev.Set();
    });
    // Woken by the set, long before the timeout.
    const auto start = Clock::now();
    EXPECT_EQ(ev.Wait(60000), WAIT_OBJECT_0);
    EXPECT_LT(Clock::now() - start, milliseconds(30000));
    t.join();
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

TEST(CriticalSectionTest, IsReentrantForItsThread) {
    CCriticalSection cs;
    CSingleLock outer(cs);
    CSingleLock inner(cs);
    SUCCEED();
}

}  // namespace
