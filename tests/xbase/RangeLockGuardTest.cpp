// The scope-bound byte-range lock: what it releases when its scope ends, what Keep() and
// Release() leave, and what a failed release from the destructor reports.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>

#include "XbaseTestUtil.h"
#include "xbase/FileHandle.h"
#include "xbase/Locks.h"
#include "xbase/RangeLockGuard.h"

namespace xbtest {
namespace {

using xb::CRangeLockGuard;
using xb::LockResult;
using xb::TryLockRange;

constexpr int64_t kStart = 100;
constexpr int64_t kLength = 4;

std::atomic<bool> g_failUnlock{false};

// The POSIX functions, with unlocks that fail while g_failUnlock is set.
const XbFileOps& FailingUnlockOps() {
    static const XbFileOps table = [] {
        XbFileOps ops = xbPosixFileOps();
        ops.lock = [](int fd, int cmd, struct flock* fl) -> int {
            if (g_failUnlock.load() && fl->l_type == F_UNLCK) {
                errno = EIO;
                return -1;
            }
            return xbPosixFileOps().lock(fd, cmd, fl);
        };
        return ops;
    }();
    return table;
}

// Two open file descriptions of one file: the guard's lock on the first, the probe on the
// second sees whether the range is still held.
class RangeLockGuardTest : public CXbaseTest {
protected:
    void SetUp() override {
        CXbaseTest::SetUp();
        const std::string path = PathOf("locked.bin");
        WriteFile(path, std::string(256, 'x'));
        m_holder = xb::CFileHandle(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        m_probe = xb::CFileHandle(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(m_holder.IsOpen() && m_probe.IsOpen());
    }
    void TearDown() override {
        xbSetFileOps(nullptr);
        g_failUnlock = false;
        CXbaseTest::TearDown();
    }
    // Locks the range on the holder's descriptor and hands it to a guard.
    CRangeLockGuard Take(std::function<void()> onFailedUnlock = {}) {
        EXPECT_EQ(TryLockRange(m_holder.Get(), true, kStart, kLength), LockResult::Taken);
        return CRangeLockGuard(m_holder.Get(), kStart, kLength, std::move(onFailedUnlock));
    }
    // Whether another open of the file finds the range held (the probe takes and gives back).
    bool Held() {
        const LockResult result = TryLockRange(m_probe.Get(), true, kStart, kLength);
        if (result == LockResult::Taken) {
            EXPECT_EQ(xb::UnlockRange(m_probe.Get(), kStart, kLength), 0);
        }
        EXPECT_NE(result, LockResult::Failed);
        return result == LockResult::Busy;
    }

    xb::CFileHandle m_holder;
    xb::CFileHandle m_probe;
};

enum class End { Scope, Keep, Release };

struct EndCase {
    const char* name;
    End end;
    bool bHeldAfter;
};

class RangeLockGuardEndTest : public RangeLockGuardTest,
                              public ::testing::WithParamInterface<EndCase> {};

TEST_P(RangeLockGuardEndTest, LeavesTheRangeAsTheScopeEndAsks) {
    int failedUnlocks = 0;
    {
        CRangeLockGuard guard = Take([&] { ++failedUnlocks; });
        ASSERT_TRUE(guard.Holds());
        EXPECT_TRUE(Held());
        if (GetParam().end == End::Keep)
            guard.Keep();
        if (GetParam().end == End::Release) {
            EXPECT_EQ(guard.Release(), 0);
            EXPECT_FALSE(Held());
        }
        EXPECT_EQ(guard.Holds(), GetParam().end == End::Scope);
    }
    EXPECT_EQ(Held(), GetParam().bHeldAfter);
    EXPECT_EQ(failedUnlocks, 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, RangeLockGuardEndTest,
                         ::testing::Values(EndCase{"Scope", End::Scope, false},
                                           EndCase{"Keep", End::Keep, true},
                                           EndCase{"Release", End::Release, false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(RangeLockGuardTest, AMovedGuardReleasesOnceWhereItEndsUp) {
    CRangeLockGuard outer;
    EXPECT_FALSE(outer.Holds());
    {
        CRangeLockGuard inner = Take();
        outer = std::move(inner);
        EXPECT_FALSE(inner.Holds());  // NOLINT(bugprone-use-after-move): moved-from is empty
    }
    EXPECT_TRUE(Held());
    EXPECT_EQ(outer.Release(), 0);
    EXPECT_FALSE(Held());
}

TEST_F(RangeLockGuardTest, AFailedUnlockIsReportedByTheDestructorOnlyThroughItsCallback) {
    int failedUnlocks = 0;
    xbSetFileOps(&FailingUnlockOps());
    {
        CRangeLockGuard guard = Take([&] { ++failedUnlocks; });
        g_failUnlock = true;
    }
    EXPECT_EQ(failedUnlocks, 1);
    {
        CRangeLockGuard guard = Take([&] { ++failedUnlocks; });
        EXPECT_EQ(guard.Release(), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_FALSE(guard.Holds());
    }
    EXPECT_EQ(failedUnlocks, 1);  // Release() leaves the report to its caller
}

}  // namespace
}  // namespace xbtest
