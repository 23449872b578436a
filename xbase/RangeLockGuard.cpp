// The scope-bound byte-range lock: released through the engine's file table.
#include "xbase/RangeLockGuard.h"

#include <utility>

#include "xbase/Locks.h"

namespace xb {

CRangeLockGuard::CRangeLockGuard(int fd, int64_t start, int64_t length,
                                 std::function<void()> onFailedUnlock)
    : m_fd(fd), m_start(start), m_length(length), m_onFailedUnlock(std::move(onFailedUnlock)) {}

CRangeLockGuard::~CRangeLockGuard() {
    ReleaseQuietly();
}

// The source's descriptor becomes -1, so only the new guard releases the range.
CRangeLockGuard::CRangeLockGuard(CRangeLockGuard&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_start(other.m_start),
      m_length(other.m_length),
      m_onFailedUnlock(std::move(other.m_onFailedUnlock)) {}

CRangeLockGuard& CRangeLockGuard::operator=(CRangeLockGuard&& other) noexcept {
    if (this != &other) {
        // What this guard held is released first, and a failure goes to its own callback before
        // the other guard's callback replaces it.
        ReleaseQuietly();
        m_fd = std::exchange(other.m_fd, -1);
        m_start = other.m_start;
        m_length = other.m_length;
        m_onFailedUnlock = std::move(other.m_onFailedUnlock);
    }
    return *this;
}

int CRangeLockGuard::Release() {
    if (m_fd < 0)
        return 0;
    // The descriptor is cleared before the unlock's result is known, so a failed release is never
    // tried again by the destructor.
    return UnlockRange(std::exchange(m_fd, -1), m_start, m_length);
}

void CRangeLockGuard::ReleaseQuietly() noexcept {
    // A guard that holds nothing gets 0 from Release, so the callback runs only for an unlock that
    // failed.
    if (Release() != 0 && m_onFailedUnlock)
        m_onFailedUnlock();
}

}  // namespace xb
