// The POSIX file functions behind the engine's file table, and the read/write loops on top.
#include "xbase/FileOps.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

int PosixOpen(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
int PosixLock(int fd, int cmd, struct flock* fl) {
    return ::fcntl(fd, cmd, fl);
}
int PosixStat(const char* path, struct stat* st) {
    return ::stat(path, st);
}
int PosixFstat(int fd, struct stat* st) {
    return ::fstat(fd, st);
}
// RWF_NOWAIT makes preadv2 return only what the page cache holds. When a block is missing it
// returns fewer bytes, or -1 with EAGAIN.
ssize_t PosixPreadCached(int fd, void* buf, size_t count, off_t offset) {
    iovec vector{buf, count};
    return ::preadv2(fd, &vector, 1, offset, RWF_NOWAIT);
}

// The initializers follow the field order of XbFileOps, so a new field there needs its entry at
// the same place here.
const XbFileOps kPosix = {PosixOpen, ::pread,          ::pwrite, ::ftruncate, ::fsync,
                          ::close,   ::rename,         ::unlink, PosixFstat,  PosixStat,
                          PosixLock, PosixPreadCached, ::link,   ::fchown,    ::fchmod};

// The pointer is atomic so that a table stored with release ordering is seen complete by every
// later acquire load.
std::atomic<const XbFileOps*> g_pFileOps{&kPosix};

}  // namespace

const XbFileOps& xbFileOps() {
    return *g_pFileOps.load(std::memory_order_acquire);
}
const XbFileOps& xbPosixFileOps() {
    return kPosix;
}
void xbSetFileOps(const XbFileOps* ops) {
    g_pFileOps.store(ops ? ops : &kPosix, std::memory_order_release);
}

namespace xb {

// Each pread continues at offset + done. EINTR is retried, and a read of 0 (end of file) returns
// the count so far. Example: asking for 100 bytes with 60 left in the file returns 60.
ssize_t ReadAt(int fd, void* buf, size_t count, off_t offset) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = xbFileOps().pread(fd, static_cast<char*>(buf) + done, count - done,
                                            offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Makes a single call with no retry loop; a short result counts as a cache miss.
bool ReadCachedAt(int fd, void* buf, size_t count, off_t offset) {
    const XbFileOps& ops = xbFileOps();
    return ops.preadCached != nullptr &&
           ops.preadCached(fd, buf, count, offset) == static_cast<ssize_t>(count);
}

int WriteAt(int fd, const void* buf, size_t count, off_t offset) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = xbFileOps().pwrite(fd, static_cast<const char*>(buf) + done, count - done,
                                             offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // A pwrite of 0 with bytes still left would loop forever, so it is reported as a full
        // disk.
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace xb
