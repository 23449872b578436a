// The machine-wide lock of the fixed ports (23079 and 23078) that every test taking them holds.
#pragma once

#include <string>

// A fixed path, not $TMPDIR: every build tree and every test process has a temporary folder of
// its own, and they all must agree on this one file.
inline constexpr const char* kPortLockPath = "/tmp/presendo-e2e-ports.lock";

// Holds an exclusive lock on kPortLockPath from Acquire until the object goes (the kernel drops
// it with the process too). CTest's resource lock serialises the tests of one build tree only;
// two build trees (a plain and a sanitizer build, say) or two users would otherwise run their
// servers on the same ports, and one run's client would talk to the other run's server.
class CPortLock {
public:
    CPortLock() = default;
    ~CPortLock();
    CPortLock(const CPortLock&) = delete;
    CPortLock& operator=(const CPortLock&) = delete;

    // Waits (without a bound: another run ends by itself) until the lock is ours. False, with
    // *pError set, when the lock file cannot be opened: a run must then not go on, as it would
    // share the ports with whatever else runs.
    bool Acquire(std::string* pError);
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};
