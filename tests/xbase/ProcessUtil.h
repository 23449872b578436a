// One-byte messages between a test and its child processes (support/EngineChild.h) over pipes.
#pragma once

#include <poll.h>
#include <unistd.h>

namespace xbtest {

// A pipe that carries one-byte messages; each end waits at most 20 seconds.
class CMessagePipe {
public:
    CMessagePipe() {
        if (::pipe(m_fds) != 0)
            m_fds[0] = m_fds[1] = -1;
    }
    ~CMessagePipe() {
        for (int fd : m_fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    CMessagePipe(const CMessagePipe&) = delete;
    CMessagePipe& operator=(const CMessagePipe&) = delete;

    bool Send(char c) { return ::write(m_fds[1], &c, 1) == 1; }
    // True when the byte arrived within the time.
    bool Wait(char c, int timeoutMs = 20000) {
        struct pollfd p = {m_fds[0], POLLIN, 0};
        char got = 0;
        return ::poll(&p, 1, timeoutMs) == 1 && ::read(m_fds[0], &got, 1) == 1 && got == c;
    }
    int ReadFd() const { return m_fds[0]; }
    int WriteFd() const { return m_fds[1]; }

private:
    int m_fds[2];
};

}  // namespace xbtest
