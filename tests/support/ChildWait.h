// A bounded wait for a child process of a test: a child that has not ended by the bound is
// killed and reaped, so that a hang shows as a failed check and not as a test that never ends.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <thread>

// How long a test waits at most for a child that does a short piece of work.
inline constexpr std::chrono::seconds kChildWaitLimit{120};

// Whether the child ended within `limit`, its wait status then in `status`. A child still
// running after `limit` is killed and reaped; false too for a pid that is no child of this process.
inline bool WaitForChild(pid_t pid, int& status,
                         std::chrono::milliseconds limit = kChildWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            return true;
        }
        if (got < 0) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
