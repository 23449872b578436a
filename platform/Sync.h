// Events, a re-entrant lock and a waitable timer: the thread primitives the server and the
// monitor coordinate with, in the shape the Windows programs used them.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

#include "platform/Mutex.h"

// Wait results, as the Windows wait functions report them.
constexpr int WAIT_OBJECT_0 = 0;
constexpr int WAIT_TIMEOUT_RESULT = 258;
constexpr int INFINITE_WAIT = -1;

// Something a thread can wait for. All waitables of the process share one condition variable,
// so that a thread can wait for any one of several of them; they are set rarely, so the shared
// wake-up costs nothing that matters.
class CWaitable {
public:
    virtual ~CWaitable() = default;

protected:
    friend int WaitForObjects(CWaitable* const* objects, int count, int timeoutMs);
    // Called with the shared lock held: true when signalled; an auto-reset object consumes the
    // signal when `consume` is set.
    virtual bool TryAcquire(bool consume) = 0;
    // The moment at which the object becomes signalled by itself (a timer), or max().
    virtual std::chrono::system_clock::time_point DueTime() const {
        return std::chrono::system_clock::time_point::max();
    }
    static void NotifyAll();
    static std::mutex& SharedMutex();
};

// Manual- or auto-reset event.
class CEvent : public CWaitable {
public:
    explicit CEvent(bool bManualReset = true, bool bInitialState = false);
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set();
    void Reset();
    // True when the event is set; never waits and never consumes an auto-reset signal.
    bool IsSet() const { return m_bSignalled.load(std::memory_order_acquire); }
    // WAIT_OBJECT_0 when signalled within timeoutMs (INFINITE_WAIT: no limit), else
    // WAIT_TIMEOUT_RESULT. A timeout of 0 only looks.
    int Wait(int timeoutMs);

protected:
    bool TryAcquire(bool consume) override;

private:
    const bool m_bManualReset;
    std::atomic<bool> m_bSignalled;
};

// Auto-reset waitable timer armed with an absolute time of the system clock (UTC); one wait
// that sees it expired consumes the expiry.
class CWaitableTimer : public CWaitable {
public:
    CWaitableTimer() = default;
    CWaitableTimer(const CWaitableTimer&) = delete;
    CWaitableTimer& operator=(const CWaitableTimer&) = delete;

    // Arms the timer for the given UTC time (seconds since 1970); a time in the past expires at
    // once. Re-arming replaces the previous due time and clears an expiry not yet consumed.
    void SetAbsolute(std::time_t tDueUtc);
    void Cancel();
    bool IsArmed() const;
    std::time_t GetDueTime() const;
    int Wait(int timeoutMs);

protected:
    bool TryAcquire(bool consume) override;
    std::chrono::system_clock::time_point DueTime() const override;

private:
    bool m_bArmed = false;
    std::chrono::system_clock::time_point m_due{};
};

// Waits until one of the objects is signalled: returns WAIT_OBJECT_0 + its index (the lowest
// index when several are), or WAIT_TIMEOUT_RESULT after timeoutMs (INFINITE_WAIT: no limit).
// Time-outs run on the monotonic clock, so a change of the system clock neither stretches nor
// shortens them; a timer's due time is a time of the system clock, looked at again at least
// once a second while a wait includes an armed timer, so that it expires when the clock reaches
// it however the clock got there.
int WaitForObjects(CWaitable* const* objects, int count, int timeoutMs);

// The system clock the timers read. Tests only, to step the clock: null (the default) is the
// real one.
using SystemClockSource = std::chrono::system_clock::time_point (*)();
void SetSystemClockSource(SystemClockSource source);

// Re-entrant lock (a critical section), and the guard that holds it for its life. Clang's lock
// checks treat it as a plain lock.
using CCriticalSection = CAnnotatedMutex<std::recursive_mutex>;
using CSingleLock = CLockGuard<CCriticalSection>;
