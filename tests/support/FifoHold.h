// Whether a FIFO planted in place of a file holds the code that opens it: the call runs on a
// thread of its own, and a call still held after a bounded wait is let go from the other side.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/JoinOnceDone.h"

// Runs the call while a FIFO lies at strPath and waits up to 5 s for it to return; true when it
// was still held then. A held call is let go by an open of the FIFO's other side (nOtherSide:
// O_RDONLY for a call that writes, O_WRONLY for one that reads), and joined either way.
inline bool IsHeldByTheFifo(const std::string& strPath, int nOtherSide,
                            const std::function<void()>& call) {
    std::atomic<bool> bReturned{false};
    CBoundedThread caller([&] {
        call();
        bReturned = true;
    });
    for (int i = 0; i < 500 && !bReturned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool bHeld = !bReturned;
    if (bHeld) {
        const int fd = open(strPath.c_str(), nOtherSide | O_NONBLOCK);
        if (fd >= 0) {
            close(fd);
        }
    }
    caller.Join();
    return bHeld;
}
