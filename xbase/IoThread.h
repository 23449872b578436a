// A worker thread of the engine context that runs queued file jobs in the background: the
// context owns two, one that pushes written data to the disk and one that warms the page cache
// ahead of table scans. Jobs never report errors: what they do is not part of any operation's
// result.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace xb {

class CIoThread {
public:
    CIoThread() = default;
    ~CIoThread() { Stop(); }
    CIoThread(const CIoThread&) = delete;
    CIoThread& operator=(const CIoThread&) = delete;

    // Starts the thread; false when it cannot be started.
    bool Start();
    // Runs the jobs already queued, then ends the thread and waits for it.
    void Stop();
    bool IsRunning() const { return m_thread.joinable(); }
    // Queues a job; false (the job is dropped) when the thread is not running.
    bool Post(std::function<void()> job);

private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_bStop = false;
    std::thread m_thread;
};

}  // namespace xb
