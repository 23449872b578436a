// A test's child process with a table-engine context of its own: the child sets the context up
// as the data layer does, runs a function with it and ends with the function's result; the
// parent waits for that end within a bound, and a child still running when its object goes is
// killed and reaped. Header-only, for the test programs that link the engine.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>

#include "support/ChildWait.h"
#include "xbase/Code4.h"

// The exit status of a child whose context could not be set up, or whose function threw.
inline constexpr int kEngineChildSetUpFailed = 125;
inline constexpr int kEngineChildThrew = 126;

class CEngineChild {
public:
    // Forks. The child initialises a context with lock enforcement on (as the data layer has
    // it), runs body with it, closes the context and exits with body's result. The parent must
    // have no engine threads running when it forks (code4initUndo first).
    explicit CEngineChild(const std::function<int(Code4&)>& body) : m_pid(::fork()) {
        if (m_pid == 0)
            ::_exit(Run(body));
    }
    ~CEngineChild() {
        if (m_pid > 0) {
            int status = 0;
            WaitForChild(m_pid, status, std::chrono::milliseconds(0));
        }
    }
    CEngineChild(const CEngineChild&) = delete;
    CEngineChild& operator=(const CEngineChild&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // The child's exit status once it ended by itself within limit; -1 when it did not exit (it
    // is killed when still running at the limit) or was waited for already.
    int Wait(std::chrono::milliseconds limit = kChildWaitLimit) {
        int status = 0;
        if (!WaitFor(status, limit) || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }
    // Kills the child and reaps it; its wait status, or -1 when there was none to reap.
    int Kill() {
        if (m_pid <= 0)
            return -1;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        return WaitFor(status, kChildWaitLimit) ? status : -1;
    }

private:
    static int Run(const std::function<int(Code4&)>& body) {
        try {
            Code4 c4;
            if (c4.init() != 0)
                return kEngineChildSetUpFailed;
            c4.lockEnforce = 1;
            return body(c4);
        } catch (...) {
            return kEngineChildThrew;
        }
    }
    bool WaitFor(int& status, std::chrono::milliseconds limit) {
        if (m_pid <= 0)
            return false;
        const bool bEnded = WaitForChild(m_pid, status, limit);
        m_pid = -1;
        return bEnded;
    }

    pid_t m_pid;
};
