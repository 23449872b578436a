// Replacing a file in one step: readers see the old content or the new, whole; the mode is the
// one asked for; a failed replacement leaves the old file and no temporary file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/AtomicFile.h"
#include "platform/FdIo.h"
#include "support/JoinOnceDone.h"
#include "support/TestSystemDir.h"

namespace {

// The names in the folder other than `keep`.
std::vector<std::string> OtherEntries(const std::string& folder, const std::string& keep) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename() != keep) {
            names.push_back(entry.path().filename());
        }
    }
    return names;
}

}  // namespace

// A reader that keeps reading while the file is replaced again and again by two contents of
// different lengths never sees anything but one of the two, whole.
TEST(AtomicFileTest, ReadersSeeTheOldOrTheNewContentWhole) {
    const CTestSystemDir dir;
    const std::string path = dir.Path() + "/data";
    const std::string first(100000, 'a');
    const std::string second = std::string(30000, 'b') + "end";
    ASSERT_TRUE(ReplaceFileAtomically(path, first, 0644));
    std::atomic<bool> bDone{false};
    int nTorn = 0;
    int nReads = 0;
    CBoundedThread reader([&] {
        while (!bDone) {
            std::string content;
            if (ReadSmallFile(path, 1 << 20, content) != CappedRead::Whole ||
                (content != first && content != second)) {
                ++nTorn;
            }
            ++nReads;
        }
    });
    bool bAllReplaced = true;
    for (int i = 0; i < 300; ++i) {
        bAllReplaced =
            ReplaceFileAtomically(path, i % 2 == 0 ? second : first, 0644) && bAllReplaced;
    }
    bDone = true;
    reader.Join();
    EXPECT_TRUE(bAllReplaced);
    EXPECT_EQ(nTorn, 0) << "of " << nReads << " reads";
    EXPECT_EQ(ReadTextFile(path), first);
    EXPECT_TRUE(OtherEntries(dir.Path(), "data").empty());
}

TEST(AtomicFileTest, TheModeIsTheOneAskedForWhateverTheUmask) {
    const CTestSystemDir dir;
    const std::string path = dir.Path() + "/data";
    const mode_t oldMask = umask(0077);
    const bool bShared = ReplaceFileAtomically(path, "shared", 0644);
    const unsigned sharedMode = ModeOf(path);
    umask(0);
    const bool bPrivate = ReplaceFileAtomically(path, "private", 0600);
    umask(oldMask);
    EXPECT_TRUE(bShared);
    EXPECT_EQ(sharedMode, 0644u);
    EXPECT_TRUE(bPrivate);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ReadTextFile(path), "private");
}

// The rename cannot replace a folder: the call fails with the system's error, the folder stays
// and no temporary file is left; with a fixed temporary name the same holds.
TEST(AtomicFileTest, AFailedReplacementLeavesTheOldFileAndNoTemporaryFile) {
    const CTestSystemDir dir;
    const std::string path = dir.Path() + "/data";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    WriteTextFile(path + "/inside", "x");
    for (const std::string& temp : {std::string(), dir.Path() + "/data.tmp"}) {
        SCOPED_TRACE(temp.empty() ? "own temporary name" : "fixed temporary name");
        errno = 0;
        EXPECT_FALSE(ReplaceFileAtomically(path, "new", 0644, temp));
        EXPECT_NE(errno, 0);
        EXPECT_EQ(ReadTextFile(path + "/inside"), "x");
        EXPECT_TRUE(OtherEntries(dir.Path(), "data").empty());
    }
}

// A fixed temporary name that a crash left behind, even as a link to another file, is removed
// first: the replacement goes through and the link's target is not touched.
TEST(AtomicFileTest, AStaleFixedTemporaryFileIsRemovedFirst) {
    const CTestSystemDir dir;
    const std::string path = dir.Path() + "/values";
    const std::string temp = dir.Path() + "/values.tmp";
    const std::string victim = dir.Path() + "/victim";
    WriteTextFile(path, "old");
    WriteTextFile(victim, "victim");
    ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
    EXPECT_TRUE(ReplaceFileAtomically(path, "new", 0600, temp));
    EXPECT_EQ(ReadTextFile(path), "new");
    EXPECT_EQ(ReadTextFile(victim), "victim");
    EXPECT_FALSE(PathExists(temp));
}
