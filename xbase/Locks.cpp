// Open-file-description locks with the engine's retry rule.
#include "xbase/Locks.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "xbase/Code4.h"
#include "xbase/FileOps.h"

namespace xb {

namespace {

struct flock MakeLock(short type, int64_t start, int64_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;  // required by open-file-description locks
    return fl;
}

}  // namespace

// F_OFD_SETLK never waits. EINTR is retried, EAGAIN or EACCES means another holder has the range,
// and any other errno is Failed.
LockResult TryLockRange(int fd, bool write, int64_t start, int64_t length) {
    struct flock fl = MakeLock(write ? F_WRLCK : F_RDLCK, start, length);
    for (;;) {
        if (xbFileOps().lock(fd, F_OFD_SETLK, &fl) == 0)
            return LockResult::Taken;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EACCES)
            return LockResult::Busy;
        return LockResult::Failed;
    }
}

int UnlockRange(int fd, int64_t start, int64_t length) {
    struct flock fl = MakeLock(F_UNLCK, start, length);
    return xbFileOps().lock(fd, F_OFD_SETLK, &fl);
}

int LockWithRetry(Code4* c4, int fd, bool write, int64_t start, int64_t length,
                  const std::string& path, long location) {
    // A lockAttempts below 1 counts as 1, so there is always at least one try. Example: 3 attempts
    // with a 100 ms delay make up to 3 tries and 2 sleeps, then return XB_ERR_LOCK. Failed stops
    // at once, without sleeping.
    const int attempts = c4->lockAttempts < 1 ? 1 : c4->lockAttempts;
    for (int attempt = 1;; ++attempt) {
        const LockResult result = TryLockRange(fd, write, start, length);
        if (result == LockResult::Taken)
            return 0;
        if (result == LockResult::Failed || attempt >= attempts)
            return error4(c4, XB_ERR_LOCK, location, path.c_str());
        // A delay of 0 or less retries immediately.
        if (c4->lockDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(c4->lockDelayMs));
    }
}

}  // namespace xb
