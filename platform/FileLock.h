// An exclusive lock on a lock file in a folder, waited for with a bound, for the stores that
// several threads and processes rewrite (registry keys, the service database).
#pragma once

#include <chrono>
#include <string>

#include "platform/UniqueFd.h"

// Holds an exclusive flock() on <folder>/<name> for the life of the object. The lock file is
// opened for writing and is readable and writable by exactly the classes (owner, group, others)
// that may write the folder, the owner alone when bOwnerOnly: a user who may only read the
// folder cannot open it, so cannot hold the writers up with a lock of their own. The wait is
// bounded all the same, since a holder may hang or be stopped.
class CFileLock {
public:
    enum class State {
        Locked,
        TimedOut,  // another holder kept it for the whole wait
        Failed     // no such folder, no right to open the lock file, or a lock error
    };

    // Opens (creating) the lock file and waits at most `wait` for its lock. A lock file of this
    // user whose mode is not the one above (an earlier version's) is given it.
    CFileLock(const std::string& strFolder, const char* pszName, bool bOwnerOnly,
              std::chrono::milliseconds wait);

    State GetState() const { return m_state; }
    bool IsLocked() const { return m_state == State::Locked; }
    // The errno of a Failed lock.
    int GetError() const { return m_nError; }

private:
    CUniqueFd m_fd;
    State m_state = State::Failed;
    int m_nError = 0;
};
