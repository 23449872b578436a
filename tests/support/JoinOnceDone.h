// The end of a test's loop thread within a bound: a thread that has not said it is done by then
// still uses what the test owns and cannot be left behind, so the test program ends with the
// failure instead of hanging until the test's time limit.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/Sync.h"

// Joins the thread once it has set `done`; fails and ends the program when `done` is not set
// within nLimitMs.
inline void JoinOnceDone(CEvent& done, std::thread& thread, int nLimitMs) {
    if (done.Wait(nLimitMs) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the loop did not end within " << nLimitMs << " ms of its stop";
        std::abort();
    }
    thread.join();
}
