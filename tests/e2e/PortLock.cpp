// Holds the machine-wide lock of the fixed ports for the whole run of the end-to-end tests.
//
// CTest's resource lock serialises the test programs of one build tree only; two build trees of
// the same sources (a plain build and a sanitizer build, say) would otherwise run their servers
// on 23079 at the same time, and one run's client would talk to the other run's server. Every
// e2e_tests process therefore takes an exclusive lock on one file of the machine's temporary
// folder before its first test and keeps it until it ends (the kernel drops it with the process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// A fixed path, not $TMPDIR: CTest gives every build tree a temporary folder of its own.
constexpr const char* kPortLockPath = "/tmp/presendo-e2e-ports.lock";

class CPortLockEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_fd = open(kPortLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (m_fd < 0) {
            std::fprintf(stderr, "cannot open the port lock %s\n", kPortLockPath);
            return;
        }
        fchmod(m_fd, 0666);  // another user's run must be able to take it too
        if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            std::fprintf(stderr, "waiting for another end-to-end run to free the ports...\n");
            while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    void TearDown() override {
        if (m_fd >= 0) {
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
