// What another process may do to a table between two opens by this one, while this one keeps
// the descriptors of its last close: replace the table or its memo file, rewrite it in place,
// open it exclusively, lock a record, pack it. Each next open must see the file as it is then.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "ProcessUtil.h"
#include "XbaseTestUtil.h"
#include "support/EngineChild.h"
#include "xbase/Code4.h"
#include "xbase/FileOps.h"

namespace xbtest {
namespace {

// A process of its own that, when told, runs op with a context of its own on the table, and
// then keeps what op took (an open, a lock) until told to finish.
class COtherProcess {
public:
    explicit COtherProcess(const std::function<int(Code4&)>& op)
        : m_child([this, op](Code4& c4) {
              if (!m_go.Wait('G'))
                  return 10;
              c4.lockAttempts = 1;
              c4.lockDelayMs = 0;
              const int rc = op(c4);
              if (!m_done.Send(rc == 0 ? 'D' : 'F'))
                  return 11;
              m_finish.Wait('E');
              code4initUndo(&c4);
              return rc;
          }) {}
    COtherProcess(const COtherProcess&) = delete;
    COtherProcess& operator=(const COtherProcess&) = delete;

    // Lets op run; true when it succeeded.
    bool Run() { return m_child.Started() && m_go.Send('G') && m_done.Wait('D'); }
    // Lets the process release what it holds and end; its exit status.
    int Finish() {
        m_finish.Send('E');
        return m_child.Wait();
    }

private:
    CMessagePipe m_go;
    CMessagePipe m_done;
    CMessagePipe m_finish;
    CEngineChild m_child;  // after the pipes, which the child uses from its start
};

class KeptDescriptorTest : public CXbaseTest {
protected:
    void SetUp() override {
        CXbaseTest::SetUp();
        m_strTable = PathOf("presendo.wdb");
        m_strOther = PathOf("other");
        ASSERT_EQ(::mkdir(m_strOther.c_str(), 0700), 0);
        WriteUsers(m_c4, m_strTable, "memo ");
        code4initUndo(&m_c4);  // no engine threads while the test forks
        Reported().clear();
    }

    // A user table of three records user1..user3 whose memos are memoPrefix + number.
    void WriteUsers(Code4& c4, const std::string& path, const std::string& memoPrefix) {
        c4.accessMode = XB_ACCESS_EXCLUSIVE;
        Data4* d4 = d4create(&c4, path.c_str(), kUserFields);
        c4.accessMode = XB_ACCESS_SHARED;
        ASSERT_NE(d4, nullptr);
        for (int i = 1; i <= 3; ++i)
            AppendUser(d4, "user" + std::to_string(i), i, memoPrefix + std::to_string(i));
        ASSERT_EQ(d4close(d4), 0);
    }

    // Starts this process's engine and opens and closes the table once, so that its descriptors
    // are kept for the next open.
    void OpenAndCloseOnce() {
        InitContext(m_c4);
        Data4* d4 = d4open(&m_c4, m_strTable.c_str());
        ASSERT_NE(d4, nullptr);
        ASSERT_EQ(d4top(d4), 0);
        ASSERT_EQ(f4memoStr(d4field(d4, "userinfo")), "memo 1");
        ASSERT_EQ(d4close(d4), 0);
    }

    // Starts this process's engine, opens the table and closes it, the close looking at the file
    // and keeping what it saw with the descriptors.
    void OpenAndCloseNoting(FileStamp4& left) {
        InitContext(m_c4);
        Data4* d4 = d4open(&m_c4, m_strTable.c_str());
        ASSERT_NE(d4, nullptr);
        bool bLeft = false;
        ASSERT_EQ(d4closeLeftStamp(d4, left, bLeft), 0);
        ASSERT_TRUE(bLeft);
    }

    // The e-mail and memo of every record of the table, in order, read by a fresh open.
    std::string Contents() {
        Data4* d4 = d4open(&m_c4, m_strTable.c_str());
        if (d4 == nullptr)
            return "(no open)";
        std::string out = ContentsOf(d4);
        d4close(d4);
        return out;
    }

    // The same, read through an open table.
    static std::string ContentsOf(Data4* d4) {
        std::string out;
        for (int rc = d4top(d4); rc == 0; rc = d4skip(d4, 1)) {
            std::string email = d4field(d4, "email")->str();
            email.erase(email.find_last_not_of(' ') + 1);
            out += email + ":" + f4memoStr(d4field(d4, "userinfo")) + ";";
        }
        return out;
    }

    // Keeps this process's descriptors, lets the other process act, and gives what a fresh open
    // reads then.
    std::string ContentsAfter(COtherProcess& other) {
        OpenAndCloseOnce();
        if (!other.Run())
            return "(the other process failed)";
        std::string contents = Contents();
        EXPECT_EQ(other.Finish(), 0);
        EXPECT_TRUE(Reported().empty());
        return contents;
    }

    // Lets the other process release what it holds and end, forgets the error this process met
    // meanwhile, and gives what a fresh open reads then.
    std::string ContentsOnceFinished(COtherProcess& other) {
        EXPECT_EQ(other.Finish(), 0);
        m_c4.errorCode = 0;
        return Contents();
    }

    // In the other process: deletes the first record and packs the table.
    int PackAwayTheFirstRecord(Code4& c4) const {
        Data4* d4 = d4open(&c4, m_strTable.c_str());
        if (d4 == nullptr || d4top(d4) != 0 || d4lockAll(d4) != 0 || d4delete(d4) != 0 ||
            d4pack(d4) != 0)
            return 1;
        return d4close(d4);
    }

    std::string m_strTable;
    std::string m_strOther;
};

TEST_F(KeptDescriptorTest, ATableReplacedByRenameIsReadAfresh) {
    const std::string other = m_strOther + "/presendo.wdb";
    COtherProcess replacer([&](Code4& c4) {
        WriteUsers(c4, other, "new ");
        Data4* d4 = d4open(&c4, other.c_str());
        if (d4 == nullptr || d4top(d4) != 0 || d4lock(d4, 1) != 0)
            return 1;
        d4field(d4, "email")->assign("replacement");
        d4close(d4);
        // The memo file first, as the engine names a new table's files.
        if (std::rename((m_strOther + "/presendo.wdm").c_str(), PathOf("presendo.wdm").c_str()))
            return 3;
        return std::rename(other.c_str(), m_strTable.c_str());
    });
    EXPECT_EQ(ContentsAfter(replacer), "replacement:new 1;user2:new 2;user3:new 3;");
}

TEST_F(KeptDescriptorTest, AMemoFileReplacedByRenameIsReadAfresh) {
    // The same records with memos of the same lengths in the same blocks, other texts.
    COtherProcess replacer([&](Code4& c4) {
        WriteUsers(c4, m_strOther + "/presendo.wdb", "mEmO ");
        return std::rename((m_strOther + "/presendo.wdm").c_str(), PathOf("presendo.wdm").c_str());
    });
    EXPECT_EQ(ContentsAfter(replacer), "user1:mEmO 1;user2:mEmO 2;user3:mEmO 3;");
}

TEST_F(KeptDescriptorTest, AMemoHeaderDamagedInPlaceIsReadAfreshWhenAMemoIsRead) {
    // The same memo file (inode, mode, owner) with a block size of 0: the next memo read must
    // meet it rather than go on with the block size of the last open.
    COtherProcess damager([&](Code4&) {
        const int fd = ::open(PathOf("presendo.wdm").c_str(), O_WRONLY);
        const char zero[2] = {0, 0};
        const bool written = fd >= 0 && ::pwrite(fd, zero, sizeof zero, 6) == 2;
        if (fd >= 0)
            ::close(fd);
        return written ? 0 : 1;
    });
    OpenAndCloseOnce();
    ASSERT_TRUE(damager.Run());
    Data4* d4 = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(d4, nullptr);
    ASSERT_EQ(d4top(d4), 0);
    EXPECT_EQ(f4memoStr(d4field(d4, "userinfo")), "");
    ASSERT_FALSE(Reported().empty());
    EXPECT_EQ(Reported().front().code, XB_ERR_NOT_DATA);
    d4close(d4);
    EXPECT_EQ(damager.Finish(), 0);
}

TEST_F(KeptDescriptorTest, ATableRewrittenInPlaceWithAnotherLayoutIsReadAfresh) {
    const std::string other = m_strOther + "/presendo.wdh";
    COtherProcess rewriter([&](Code4& c4) {
        c4.accessMode = XB_ACCESS_EXCLUSIVE;
        Data4* d4 = d4create(&c4, other.c_str(), kHistoryFields);
        if (d4 == nullptr || d4appendStart(d4, 0) != 0 || d4blank(d4) != 0)
            return 1;
        d4field(d4, "email")->assign("rewritten");
        if (d4append(d4) != 0 || d4close(d4) != 0)
            return 2;
        // The same file (inode, mode, owner) with other bytes.
        const std::string bytes = ReadFileText(other);
        const int fd = ::open(m_strTable.c_str(), O_WRONLY | O_TRUNC);
        const bool written = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) ==
                                            static_cast<ssize_t>(bytes.size());
        if (fd >= 0)
            ::close(fd);
        return written ? 0 : 3;
    });
    OpenAndCloseOnce();
    ASSERT_TRUE(rewriter.Run());
    Data4* d4 = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(d4, nullptr);
    EXPECT_EQ(d4numFields(d4), 5);
    EXPECT_EQ(d4recCount(d4), 1);
    EXPECT_EQ(d4recWidth(d4), 193);
    ASSERT_EQ(d4top(d4), 0);
    EXPECT_EQ(d4field(d4, "email")->str().substr(0, 9), "rewritten");
    EXPECT_EQ(d4close(d4), 0);
    EXPECT_EQ(rewriter.Finish(), 0);
    EXPECT_TRUE(Reported().empty());
}

TEST_F(KeptDescriptorTest, AnotherProcessOpensExclusivelyBetweenTwoOpens) {
    COtherProcess holder([&](Code4& c4) {
        c4.accessMode = XB_ACCESS_EXCLUSIVE;
        return d4open(&c4, m_strTable.c_str()) != nullptr ? 0 : 1;
    });
    OpenAndCloseOnce();
    // Only when the kept descriptor holds no open guard can the exclusive open succeed.
    ASSERT_TRUE(holder.Run());
    EXPECT_EQ(d4open(&m_c4, m_strTable.c_str()), nullptr);
    ASSERT_EQ(Reported().size(), 1u);
    EXPECT_EQ(Reported()[0].code, XB_ERR_PERMISSION);
    EXPECT_EQ(ContentsOnceFinished(holder), "user1:memo 1;user2:memo 2;user3:memo 3;");
}

TEST_F(KeptDescriptorTest, AnotherProcessLocksARecordBetweenTwoOpens) {
    COtherProcess locker([&](Code4& c4) {
        Data4* d4 = d4open(&c4, m_strTable.c_str());
        if (d4 == nullptr || d4top(d4) != 0 || d4skip(d4, 1) != 0 || d4lock(d4, 2) != 0)
            return 1;
        d4field(d4, "userinfo")->assign("locked and changed");
        return d4unlock(d4) == 0 && d4lock(d4, 2) == 0 ? 0 : 2;
    });
    InitContext(m_c4);
    // This process's last handle held the same record's lock; its close released it.
    Data4* d4 = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(d4, nullptr);
    ASSERT_EQ(d4top(d4), 0);
    ASSERT_EQ(d4lock(d4, 2), 0);
    ASSERT_EQ(d4close(d4), 0);
    ASSERT_TRUE(locker.Run());
    m_c4.lockAttempts = 1;
    d4 = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(d4, nullptr);
    EXPECT_EQ(d4lock(d4, 2), XB_ERR_LOCK);
    d4close(d4);
    EXPECT_EQ(ContentsOnceFinished(locker), "user1:memo 1;user2:locked and changed;user3:memo 3;");
}

TEST_F(KeptDescriptorTest, AnotherProcessPacksBetweenTwoOpens) {
    COtherProcess packer([&](Code4& c4) { return PackAwayTheFirstRecord(c4); });
    OpenAndCloseOnce();
    ASSERT_TRUE(packer.Run());
    // Asked before any move: a move to the top would notice the new file by itself.
    Data4* d4 = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(d4, nullptr);
    EXPECT_EQ(d4recCount(d4), 2);
    EXPECT_EQ(d4close(d4), 0);
    EXPECT_EQ(Contents(), "user2:memo 2;user3:memo 3;");
    EXPECT_EQ(packer.Finish(), 0);
    EXPECT_TRUE(Reported().empty());
}

TEST_F(KeptDescriptorTest, AnOpenThatLocksARecordFindsTheTablePackedMeanwhile) {
    COtherProcess packer([&](Code4& c4) { return PackAwayTheFirstRecord(c4); });
    COtherProcess locker([&](Code4& c4) {
        Data4* other = d4open(&c4, m_strTable.c_str());
        return other != nullptr && d4lock(other, 2) == XB_ERR_LOCK ? 0 : 1;
    });
    OpenAndCloseOnce();
    ASSERT_TRUE(packer.Run());
    // The lock taken before the open looked at the name was on the old file: the open must take
    // it again on the packed one, where record 2 is user3.
    Data4* d4 = d4openTryLock(&m_c4, m_strTable.c_str(), 2);
    ASSERT_NE(d4, nullptr);
    ASSERT_EQ(d4skip(d4, 2), 0);
    EXPECT_EQ(d4field(d4, "email")->str().substr(0, 5), "user3");
    d4field(d4, "userinfo")->assign("changed under the open's lock");
    EXPECT_TRUE(locker.Run());
    EXPECT_EQ(locker.Finish(), 0);
    EXPECT_EQ(d4close(d4), 0);
    EXPECT_EQ(Contents(), "user2:memo 2;user3:changed under the open's lock;");
    EXPECT_EQ(packer.Finish(), 0);
    EXPECT_TRUE(Reported().empty());
}

TEST_F(KeptDescriptorTest, AnOpenDoesNotWaitForARecordLockHeldElsewhere) {
    COtherProcess locker([&](Code4& c4) {
        Data4* d4 = d4open(&c4, m_strTable.c_str());
        return d4 != nullptr && d4lock(d4, 2) == 0 ? 0 : 1;
    });
    OpenAndCloseOnce();
    ASSERT_TRUE(locker.Run());
    m_c4.lockAttempts = 1;
    // The open goes on without the lock; the lock request after it meets the holder.
    Data4* d4 = d4openTryLock(&m_c4, m_strTable.c_str(), 2);
    ASSERT_NE(d4, nullptr);
    EXPECT_EQ(m_c4.errorCode, 0);
    EXPECT_EQ(d4lock(d4, 2, 1), XB_ERR_LOCK);
    m_c4.errorCode = 0;
    EXPECT_EQ(locker.Finish(), 0);
    EXPECT_EQ(d4lock(d4, 2, 1), 0);
    ASSERT_EQ(d4skip(d4, 2), 0);
    d4field(d4, "userinfo")->assign("changed once it was free");
    EXPECT_EQ(d4close(d4), 0);
    EXPECT_EQ(Contents(), "user1:memo 1;user2:changed once it was free;user3:memo 3;");
}

TEST_F(KeptDescriptorTest, AHeaderChangedInPlaceWithItsTimesPutBackIsReadAfresh) {
    // The record count cut from 3 to 2 in place, the file's size and modification time as
    // they were: only its change time tells.
    COtherProcess rewriter([&](Code4&) {
        struct stat before {};
        const int fd = ::open(m_strTable.c_str(), O_WRONLY);
        const unsigned char two[4] = {2, 0, 0, 0};
        bool done = fd >= 0 && ::fstat(fd, &before) == 0 && ::pwrite(fd, two, 4, 4) == 4;
        const timespec times[2] = {before.st_atim, before.st_mtim};
        done = done && ::futimens(fd, times) == 0;
        if (fd >= 0)
            ::close(fd);
        return done ? 0 : 1;
    });
    FileStamp4 left;
    ASSERT_NO_FATAL_FAILURE(OpenAndCloseNoting(left));
    ASSERT_TRUE(rewriter.Run());
    Data4* d4 = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(d4, nullptr);
    FileStamp4 seen;
    ASSERT_EQ(d4namedStamp(d4, seen), 0);
    EXPECT_FALSE(seen == left);
    EXPECT_EQ(seen.size, left.size);
    EXPECT_EQ(d4close(d4), 0);
    EXPECT_EQ(Contents(), "user1:memo 1;user2:memo 2;");
    EXPECT_EQ(rewriter.Finish(), 0);
    EXPECT_TRUE(Reported().empty());
}

// A file system whose clock has not moved since this process last wrote the table, as within
// one clock tick of a file system with coarse times: a change in place leaves the file's size
// and times as they were, and only its bytes tell.
class CStillClock {
public:
    CStillClock() { xbSetFileOps(&Table()); }
    ~CStillClock() { xbSetFileOps(nullptr); }
    CStillClock(const CStillClock&) = delete;
    CStillClock& operator=(const CStillClock&) = delete;

private:
    static void Still(struct stat* st) {
        st->st_mtim = timespec{1700000000, 0};
        st->st_ctim = timespec{1700000000, 0};
    }
    // One table for the whole program: the engine's threads may call through it a moment after
    // it was removed.
    static const XbFileOps& Table() {
        static const XbFileOps table = [] {
            XbFileOps ops = xbPosixFileOps();
            ops.stat = [](const char* path, struct stat* st) {
                const int rc = xbPosixFileOps().stat(path, st);
                Still(st);
                return rc;
            };
            ops.fstat = [](int fd, struct stat* st) {
                const int rc = xbPosixFileOps().fstat(fd, st);
                Still(st);
                return rc;
            };
            return ops;
        }();
        return table;
    }
};

TEST_F(KeptDescriptorTest, AHeaderChangedInPlaceWithinOneClockTickIsReadAfresh) {
    const CStillClock still;
    FileStamp4 left;
    ASSERT_NO_FATAL_FAILURE(OpenAndCloseNoting(left));
    // The version byte of no table, written in place.
    const int fd = ::open(m_strTable.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const unsigned char zero = 0;
    EXPECT_EQ(::pwrite(fd, &zero, 1, 0), 1);
    ::close(fd);
    EXPECT_EQ(d4open(&m_c4, m_strTable.c_str()), nullptr);
    ASSERT_EQ(Reported().size(), 1u);
    EXPECT_EQ(Reported()[0].code, XB_ERR_NOT_DATA);
    EXPECT_EQ(Reported()[0].path, m_strTable);
}

}  // namespace
}  // namespace xbtest
