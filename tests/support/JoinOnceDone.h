// The end of a test's thread within a bound: a thread that has not said it is done by then
// still uses what the test owns and cannot be left behind, so the test program ends with the
// failure instead of hanging until the test's time limit. For GoogleTest and QtTest programs
// alike: the failure is said on standard error and ends the program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/Sync.h"

// How long a test waits at most for a helper thread that does a short piece of work, on a busy
// machine with sanitizers.
inline constexpr int kThreadJoinLimitMs = 120000;

// Joins the thread once it has set `done`; says so and ends the program when `done` is not set
// within nLimitMs. `what` names the thread in the failure.
inline void JoinOnceDone(CEvent& done, std::thread& thread, int nLimitMs,
                         const char* what = "the loop") {
    if (done.Wait(nLimitMs) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "Failure: %s did not end within %d ms\n", what, nLimitMs);
        std::abort();
    }
    thread.join();
}

// A test's helper thread that says when its body returned, so that the test joins it within a
// bound (JoinOnceDone): at Join, or at the end of its scope when the test did not join it. A
// thread kept as a member that starts later is a std::optional<CBoundedThread>.
class CBoundedThread {
public:
    template <typename Body>
    explicit CBoundedThread(Body&& body, int nLimitMs = kThreadJoinLimitMs)
        : m_nLimitMs(nLimitMs), m_thread([this, b = std::forward<Body>(body)]() mutable {
              try {
                  b();
              } catch (...) {
                  std::fprintf(stderr, "Failure: a test thread ended with an exception\n");
                  std::abort();
              }
              m_done.Set();
          }) {}
    ~CBoundedThread() { Join(); }
    CBoundedThread(const CBoundedThread&) = delete;
    CBoundedThread& operator=(const CBoundedThread&) = delete;

    // For a signal to the thread (pthread_kill) while it runs.
    std::thread::native_handle_type NativeHandle() { return m_thread.native_handle(); }
    // Once joined, a further Join returns at once.
    void Join() {
        if (m_thread.joinable())
            JoinOnceDone(m_done, m_thread, m_nLimitMs, "a test thread");
    }

private:
    CEvent m_done;
    const int m_nLimitMs;
    std::thread m_thread;  // last: its body uses the members above
};
