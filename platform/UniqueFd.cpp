// Closing and handing over the descriptor a CUniqueFd owns.
#include "platform/UniqueFd.h"

#include <unistd.h>

CUniqueFd::~CUniqueFd() {
    Reset();
}

CUniqueFd& CUniqueFd::operator=(CUniqueFd&& other) noexcept {
    if (this != &other) {
        Reset(other.Release());
    }
    return *this;
}

void CUniqueFd::Reset(int fd) {
    // A descriptor is closed once whatever close() reports: retrying after EINTR could close a
    // descriptor another thread has been given meanwhile.
    if (m_fd >= 0 && m_fd != fd) {
        (void)close(m_fd);
    }
    m_fd = fd;
}

bool CUniqueFd::Close() {
    if (m_fd < 0) {
        return true;
    }
    const bool bOk = close(m_fd) == 0;
    m_fd = -1;
    return bOk;
}

int CUniqueFd::Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}
