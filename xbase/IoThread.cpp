// The engine's background file worker: a queue, a condition variable and one thread.
#include "xbase/IoThread.h"

#include <system_error>

namespace xb {

bool CIoThread::Start() {
    if (m_thread.joinable())
        return true;
    {
        std::lock_guard lock(m_mutex);
        m_bStop = false;
    }
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CIoThread::Stop() {
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_bStop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

bool CIoThread::Post(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_thread.joinable() || m_bStop)
            return false;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

void CIoThread::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_bStop || !m_jobs.empty(); });
        if (m_jobs.empty())
            return;  // stopping, and nothing left to do
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A background job has nobody to report to; the next operation meets any real fault.
        }
        lock.lock();
    }
}

}  // namespace xb
