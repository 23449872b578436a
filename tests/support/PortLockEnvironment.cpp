// Holds the lock of the fixed ports for the whole run of a test program whose tests take them.
// A death test's child, which runs the program again for one statement, and any other child of a
// holder find the holder's mark in their environment and do not wait for the lock it holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/PortLock.h"

namespace {

// Set in the environment of the process that holds the lock, so that its children inherit it.
constexpr const char* kHeldMark = "PRESENDO_E2E_PORT_LOCK_HELD";

class CPortLockEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::getenv(kHeldMark) != nullptr || !GTEST_FLAG_GET(internal_run_death_test).empty()) {
            return;  // the parent process holds the lock for us
        }
        std::string error;
        auto lock = std::make_unique<CPortLock>();
        ASSERT_TRUE(lock->Acquire(&error)) << error;
        m_lock = std::move(lock);
        setenv(kHeldMark, "1", 1);
    }
    void TearDown() override {
        if (m_lock) {
            unsetenv(kHeldMark);
            m_lock.reset();
        }
    }

private:
    std::unique_ptr<CPortLock> m_lock;
};

// Registered before main (which reads nothing); gtest owns and deletes the environment.
[[maybe_unused]] ::testing::Environment* const g_pPortLock =
    ::testing::AddGlobalTestEnvironment(new CPortLockEnvironment);

}  // namespace
