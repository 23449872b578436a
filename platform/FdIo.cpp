// The read and write loops every folder shares: EINTR is retried, short transfers go on.
#include "platform/FdIo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/UniqueFd.h"

namespace {

// Calls read(p, n) for the rest until nCount bytes are in, going on after EINTR and short reads.
template <typename Read>
bool ReadWhole(void* pData, size_t nCount, Read read) {
    auto* p = static_cast<char*>(pData);
    size_t nDone = 0;
    while (nDone < nCount) {
        const ssize_t n = read(p + nDone, nCount - nDone, nDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = 0;
            }
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ReadExactly(int fd, void* pData, size_t nCount) {
    return ReadWhole(pData, nCount,
                     [fd](char* p, size_t n, size_t /*nDone*/) { return read(fd, p, n); });
}

bool ReadExactlyAt(int fd, void* pData, size_t nCount, off_t nOffset) {
    return ReadWhole(pData, nCount, [fd, nOffset](char* p, size_t n, size_t nDone) {
        return pread(fd, p, n, nOffset + static_cast<off_t>(nDone));
    });
}

bool WriteExactly(int fd, const void* pData, size_t nCount) {
    const auto* p = static_cast<const char*>(pData);
    size_t nDone = 0;
    while (nDone < nCount) {
        const ssize_t n = write(fd, p + nDone, nCount - nDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that takes nothing would take nothing again: not a loop to stay in.
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return true;
}

CappedRead ReadAllCapped(int fd, size_t nCap, std::string& content) {
    content.clear();
    char buf[8192];
    for (;;) {
        // One byte past the cap is enough to tell a file of exactly nCap bytes from a larger one.
        const size_t nWant = std::min(sizeof(buf), nCap + 1 - content.size());
        const ssize_t n = read(fd, buf, nWant);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return CappedRead::Failed;
        }
        if (n == 0) {
            return CappedRead::Whole;
        }
        content.append(buf, static_cast<size_t>(n));
        if (content.size() > nCap) {
            content.resize(nCap);
            return CappedRead::TooLarge;
        }
    }
}

CappedRead ReadSmallFile(const std::string& strPath, size_t nCap, std::string& content,
                         int nOpenFlags) {
    content.clear();
    const CUniqueFd fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC | nOpenFlags));
    if (!fd.IsValid()) {
        return CappedRead::Failed;
    }
    return ReadAllCapped(fd.Get(), nCap, content);
}
