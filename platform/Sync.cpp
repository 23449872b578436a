// Events, waitable timer and the wait for one of several objects, on one shared condition
// variable.
#include "platform/Sync.h"

#include <algorithm>
#include <condition_variable>

namespace {

// The shared lock and condition variable are never destroyed: a thread may still wait on them
// while the static destructors run (main returns with other threads still waiting), and
// destroying a waited-on condition variable blocks for ever.
std::condition_variable& SharedCondition() {
    static auto* const cv = new std::condition_variable;
    return *cv;
}

std::atomic<SystemClockSource> g_systemClock{nullptr};

std::chrono::system_clock::time_point SystemNow() {
    const SystemClockSource source = g_systemClock.load();
    return source != nullptr ? source() : std::chrono::system_clock::now();
}

// A wait that includes an armed timer wakes at least this often to compare the system clock
// with its due time.
constexpr auto kTimerRecheck = std::chrono::seconds(1);

}  // namespace

void SetSystemClockSource(SystemClockSource source) {
    g_systemClock.store(source);
}

std::mutex& CWaitable::SharedMutex() {
    static auto* const m = new std::mutex;  // never destroyed, see SharedCondition
    return *m;
}

void CWaitable::NotifyAll() {
    SharedCondition().notify_all();
}

CEvent::CEvent(bool bManualReset, bool bInitialState)
    : m_bManualReset(bManualReset), m_bSignalled(bInitialState) {}

void CEvent::Set() {
    {
        std::lock_guard<std::mutex> lock(SharedMutex());
        m_bSignalled.store(true, std::memory_order_release);
    }
    NotifyAll();
}

void CEvent::Reset() {
    std::lock_guard<std::mutex> lock(SharedMutex());
    m_bSignalled.store(false, std::memory_order_release);
}

bool CEvent::TryAcquire(bool consume) {
    if (!m_bSignalled.load(std::memory_order_acquire)) {
        return false;
    }
    if (consume && !m_bManualReset) {
        m_bSignalled.store(false, std::memory_order_release);
    }
    return true;
}

int CEvent::Wait(int timeoutMs) {
    if (timeoutMs == 0 && m_bManualReset) {
        return IsSet() ? WAIT_OBJECT_0 : WAIT_TIMEOUT_RESULT;
    }
    CWaitable* self = this;
    return WaitForObjects(&self, 1, timeoutMs);
}

void CWaitableTimer::SetAbsolute(std::time_t tDueUtc) {
    {
        std::lock_guard<std::mutex> lock(SharedMutex());
        m_bArmed = true;
        m_due = std::chrono::system_clock::from_time_t(tDueUtc);
    }
    NotifyAll();
}

void CWaitableTimer::Cancel() {
    std::lock_guard<std::mutex> lock(SharedMutex());
    m_bArmed = false;
}

bool CWaitableTimer::IsArmed() const {
    std::lock_guard<std::mutex> lock(SharedMutex());
    return m_bArmed;
}

std::time_t CWaitableTimer::GetDueTime() const {
    std::lock_guard<std::mutex> lock(SharedMutex());
    return std::chrono::system_clock::to_time_t(m_due);
}

bool CWaitableTimer::TryAcquire(bool consume) {
    if (!m_bArmed || SystemNow() < m_due) {
        return false;
    }
    if (consume) {
        m_bArmed = false;  // no period: one expiry, consumed by one wait
    }
    return true;
}

std::chrono::system_clock::time_point CWaitableTimer::DueTime() const {
    return m_bArmed ? m_due : std::chrono::system_clock::time_point::max();
}

int CWaitableTimer::Wait(int timeoutMs) {
    CWaitable* self = this;
    return WaitForObjects(&self, 1, timeoutMs);
}

int WaitForObjects(CWaitable* const* objects, int count, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    using SystemTime = std::chrono::system_clock::time_point;
    const auto deadline = timeoutMs < 0 ? Clock::time_point::max()
                                        : Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(CWaitable::SharedMutex());
    for (;;) {
        for (int i = 0; i < count; ++i) {
            if (objects[i]->TryAcquire(true)) {
                return WAIT_OBJECT_0 + i;
            }
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return WAIT_TIMEOUT_RESULT;
        }
        auto wakeAt = deadline;
        for (int i = 0; i < count; ++i) {
            const SystemTime due = objects[i]->DueTime();
            if (due != SystemTime::max()) {
                // The time left until the due time, as the system clock stands now; the
                // recheck notices a step of the clock later on.
                const auto left = std::max(due - SystemNow(), SystemTime::duration::zero());
                const auto wait = std::min<Clock::duration>(
                    std::chrono::duration_cast<Clock::duration>(left), kTimerRecheck);
                wakeAt = std::min(wakeAt, now + wait);
            }
        }
        if (wakeAt == Clock::time_point::max()) {
            SharedCondition().wait(lock);
        } else {
            SharedCondition().wait_until(lock, wakeAt);
        }
    }
}
