// Locks that clang's lock checks know: a mutex (`CMutex`, or the re-entrant `CCriticalSection`
// of Sync.h) and the guard that holds one for its life, so that what a lock guards is said with
// GUARDED_BY and checked.
#pragma once

#include <mutex>

#include "platform/ThreadAnnotations.h"

// A standard mutex type with the names the code calls it by.
template <class Mutex>
class CAPABILITY("mutex") CAnnotatedMutex {
public:
    CAnnotatedMutex() = default;
    CAnnotatedMutex(const CAnnotatedMutex&) = delete;
    CAnnotatedMutex& operator=(const CAnnotatedMutex&) = delete;

    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }

private:
    Mutex m_mutex;
};

// Holds a lock from its construction to its destruction.
template <class Lockable>
class SCOPED_CAPABILITY CLockGuard {
public:
    explicit CLockGuard(Lockable& lockable) ACQUIRE(lockable) : m_lockable(lockable) {
        m_lockable.Lock();
    }
    ~CLockGuard() RELEASE() { m_lockable.Unlock(); }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    Lockable& m_lockable;
};

// Not re-entrant: a thread that holds it and takes it again waits for ever.
using CMutex = CAnnotatedMutex<std::mutex>;
using CMutexLock = CLockGuard<CMutex>;
