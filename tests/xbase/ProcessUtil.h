// Child processes for the engine's multi-process tests: a forked child that runs a function,
// and one-byte messages between parent and child over pipes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/ChildWait.h"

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

// Runs body in a forked child, which ends with body's result as its exit status. The parent
// must have no engine threads running when it forks (code4initUndo first).
inline pid_t Spawn(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    return pid;
}

// The child's exit status, or -1 when it did not exit by itself.
inline int Reap(pid_t pid) {
    int status = 0;
    if (!WaitForChild(pid, status) || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace xbtest
