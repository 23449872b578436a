// Holds the machine-wide lock of the fixed ports for the whole run of the end-to-end tests.
//
// CTest's resource lock serialises the test programs of one build tree only; two build trees of
// the same sources (a plain build and a sanitizer build, say) would otherwise run their servers
// on 23079 at the same time, and one run's client would talk to the other run's server. Every
// e2e_tests process therefore takes an exclusive lock on one file of the machine's temporary
// folder before its first test and keeps it until it ends (the kernel drops it with the process).
// A child of such a process that runs the tests again (a death test re-executes the program)
// finds the parent's mark in its environment and does not wait for the lock its parent holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// A fixed path, not $TMPDIR: CTest gives every build tree a temporary folder of its own.
constexpr const char* kPortLockPath = "/tmp/presendo-e2e-ports.lock";
// Set in the environment of the process that holds the lock, so that its children inherit it.
constexpr const char* kHeldMark = "PRESENDO_E2E_PORT_LOCK_HELD";

class CPortLockEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::getenv(kHeldMark) != nullptr) {
            return;  // the parent process holds the lock for us
        }
        // Read access is all a lock needs, so another user's run can take it too; a link
        // planted in the shared folder is not followed.
        m_fd = open(kPortLockPath, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (m_fd < 0) {
            std::fprintf(stderr, "cannot open the port lock %s\n", kPortLockPath);
            return;
        }
        if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            std::fprintf(stderr, "waiting for another end-to-end run to free the ports...\n");
            while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        setenv(kHeldMark, "1", 1);
    }
    void TearDown() override {
        if (m_fd >= 0) {
            unsetenv(kHeldMark);
            close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
};

// Registered before main runs; gtest owns and deletes the environment.
[[maybe_unused]] ::testing::Environment* const g_pPortLock =
    ::testing::AddGlobalTestEnvironment(new CPortLockEnvironment);

}  // namespace
