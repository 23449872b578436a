// Taking the machine-wide lock of the fixed ports.
#include "support/PortLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

CPortLock::~CPortLock() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool CPortLock::Acquire(std::string* pError) {
    if (m_fd >= 0) {
        return true;
    }
    // Read access is all a lock needs, so another user's run (whose file it may be) can take it
    // too; a link planted in the shared folder is not followed.
    const int fd = open(kPortLockPath, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (pError != nullptr) {
            *pError = std::string("cannot open the port lock ") + kPortLockPath + ": " +
                      std::strerror(errno);
        }
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "waiting for another run to free the fixed ports...\n");
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    m_fd = fd;
    return true;
}
