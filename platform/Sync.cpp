// Events, waitable timer and the wait for one of several objects, on one shared condition
// variable.
#include "platform/Sync.h"

#include <condition_variable>

namespace {

// The shared lock and condition variable are never destroyed: a thread may still wait on them
// when the process ends through exit() (the database error hook does), and destroying a waited-on
// condition variable blocks for ever.
std::condition_variable& SharedCondition() {
    static auto* const cv = new std::condition_variable;
    return *cv;
}

}  // namespace

std::mutex& CWaitable::SharedMutex() {
    static auto* const m = new std::mutex;  // never destroyed, see SharedCondition
    return *m;
}

void CWaitable::NotifyAll() { SharedCondition().notify_all(); }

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
    if (!m_bArmed || std::chrono::system_clock::now() < m_due) {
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
    using Clock = std::chrono::system_clock;
    const auto deadline = timeoutMs < 0 ? Clock::time_point::max()
                                        : Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(CWaitable::SharedMutex());
    for (;;) {
        for (int i = 0; i < count; ++i) {
            if (objects[i]->TryAcquire(true)) {
                return WAIT_OBJECT_0 + i;
            }
        }
        auto wakeAt = deadline;
        for (int i = 0; i < count; ++i) {
            wakeAt = std::min(wakeAt, objects[i]->DueTime());
        }
        if (Clock::now() >= deadline) {
            return WAIT_TIMEOUT_RESULT;
        }
        if (wakeAt == Clock::time_point::max()) {
            SharedCondition().wait(lock);
        } else {
            SharedCondition().wait_until(lock, wakeAt);
        }
    }
}
