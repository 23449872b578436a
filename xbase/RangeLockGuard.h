// A byte-range lock held for a scope. The guard takes over a range the caller has just locked
// on fd and releases it (UnlockRange) when it goes out of scope, on every return path, unless
// the caller released it first with Release() (to report the unlock's result) or kept it past
// the scope with Keep() (the caller then answers for its release, e.g. the kept append lock).
// A release from the destructor reports nothing: its failure goes to onFailedUnlock, if given.
#pragma once

#include <cstdint>
#include <functional>

namespace xb {

class CRangeLockGuard {
public:
    // Holds nothing.
    CRangeLockGuard() = default;
    CRangeLockGuard(int fd, int64_t start, int64_t length,
                    std::function<void()> onFailedUnlock = {});
    ~CRangeLockGuard();
    CRangeLockGuard(CRangeLockGuard&& other) noexcept;
    CRangeLockGuard& operator=(CRangeLockGuard&& other) noexcept;
    CRangeLockGuard(const CRangeLockGuard&) = delete;
    CRangeLockGuard& operator=(const CRangeLockGuard&) = delete;

    bool Holds() const { return m_fd >= 0; }
    // Leaves the range locked when the scope ends; the guard holds nothing from then on.
    void Keep() { m_fd = -1; }
    // Releases the range now: 0 (also when nothing is held), or -1 with errno set.
    // onFailedUnlock is not called; the caller reports the result.
    int Release();

private:
    void ReleaseQuietly() noexcept;

    int m_fd = -1;
    int64_t m_start = 0;
    int64_t m_length = 0;
    std::function<void()> m_onFailedUnlock;
};

}  // namespace xb
