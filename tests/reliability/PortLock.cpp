// Holds the machine-wide lock of the fixed ports, the one the end-to-end tests take, for the whole
// run of this program: CTest's resource lock serialises the programs of one build tree only, and
// a run of another tree would otherwise put its server on the command port beside ours. A death
// test's child, which runs this program again for one statement, must not wait for the lock its
// parent holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr const char* kPortLockPath = "/tmp/presendo-e2e-ports.lock";

class CPortLockEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
            return;
        }
        m_fd = open(kPortLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (m_fd < 0) {
            std::fprintf(stderr, "cannot open the port lock %s\n", kPortLockPath);
            return;
        }
        fchmod(m_fd, 0666);
        if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            std::fprintf(stderr, "waiting for another run to free the fixed ports...\n");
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

[[maybe_unused]] ::testing::Environment* const g_pPortLock =
    ::testing::AddGlobalTestEnvironment(new CPortLockEnvironment);

}  // namespace
