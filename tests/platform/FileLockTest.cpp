// The bounded file lock: it gives up when the holder keeps the lock, takes it when the holder
// lets go in time, and gives the lock file the mode of the folder's writers.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/FileLock.h"
#include "platform/UniqueFd.h"
#include "support/JoinOnceDone.h"
#include "support/TestSystemDir.h"

namespace {

using std::chrono::milliseconds;

// Another holder of the lock: a description of its own, so the lock conflicts within one process
// just as it does between processes.
CUniqueFd HoldLock(const std::string& path) {
    CUniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.IsValid() && flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        fd.Reset();
    }
    return fd;
}

}  // namespace

TEST(FileLockTest, GivesUpWhileAnotherHolderKeepsTheLock) {
    const CTestSystemDir dir;
    const CUniqueFd holder = HoldLock(dir.Path() + "/.lock");
    ASSERT_TRUE(holder.IsValid());
    const CFileLock lock(dir.Path(), ".lock", false, milliseconds(200));
    EXPECT_EQ(lock.GetState(), CFileLock::State::TimedOut);
    EXPECT_FALSE(lock.IsLocked());
}

TEST(FileLockTest, TakesTheLockWhenTheHolderLetsGoWithinTheWait) {
    const CTestSystemDir dir;
    CUniqueFd holder = HoldLock(dir.Path() + "/.lock");
    ASSERT_TRUE(holder.IsValid());
    CBoundedThread release([&] {
        std::this_thread::sleep_for(milliseconds(100));
        holder.Reset();
    });
    // The bound is far above the holder's time, however busy the machine.
    const CFileLock lock(dir.Path(), ".lock", false, std::chrono::seconds(60));
    release.Join();
    EXPECT_TRUE(lock.IsLocked());
    // Held now: a second lock of the same file gives up.
    const CFileLock second(dir.Path(), ".lock", false, milliseconds(50));
    EXPECT_EQ(second.GetState(), CFileLock::State::TimedOut);
}

TEST(FileLockTest, FailsWithoutAFolder) {
    const CTestSystemDir dir;
    WriteTextFile(dir.Path() + "/file", "");
    const CFileLock missing(dir.Path() + "/missing", ".lock", false, milliseconds(50));
    EXPECT_EQ(missing.GetState(), CFileLock::State::Failed);
    EXPECT_EQ(missing.GetError(), ENOENT);
    const CFileLock notFolder(dir.Path() + "/file", ".lock", false, milliseconds(50));
    EXPECT_EQ(notFolder.GetState(), CFileLock::State::Failed);
    EXPECT_EQ(notFolder.GetError(), ENOTDIR);
}

// Read and write for each class that may write the folder (the owner alone for an owner-only
// lock), whatever the umask, also for a lock file an earlier writer left with another mode.
TEST(FileLockTest, TheLockFileHasTheModeOfTheFoldersWriters) {
    const CTestSystemDir dir;
    struct Case {
        mode_t folderMode;
        bool bOwnerOnly;
        bool bLeftOver;
        unsigned expected;
    };
    const Case cases[] = {
        {0755, false, false, 0600}, {0775, false, false, 0660}, {0777, false, false, 0666},
        {0777, true, false, 0600},  {0755, false, true, 0600},  {0773, false, true, 0666},
    };
    int n = 0;
    const mode_t oldMask = umask(0022);
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(n));
        const std::string folder = dir.Path() + "/f" + std::to_string(n++);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        if (c.bLeftOver) {
            WriteTextFile(folder + "/.lock", "");
            ASSERT_EQ(chmod((folder + "/.lock").c_str(), 0644), 0);
        }
        const CFileLock lock(folder, ".lock", c.bOwnerOnly, milliseconds(50));
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_EQ(ModeOf(folder + "/.lock"), c.expected);
    }
    umask(oldMask);
}
