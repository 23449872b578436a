// Locks between processes and between handles of one process, exclusive access, and appends by
// two processes at once.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "ProcessUtil.h"
#include "XbaseTestUtil.h"
#include "support/EngineChild.h"
#include "support/JoinOnceDone.h"
#include "xbase/Code4.h"

namespace xbtest {
namespace {

class LockTest : public CXbaseTest {
protected:
    void SetUp() override {
        CXbaseTest::SetUp();
        m_strTable = PathOf("presendo.wdb");
        CreateTable(m_strTable, kUserFields);
        Data4* d4 = d4open(&m_c4, m_strTable.c_str());
        ASSERT_NE(d4, nullptr);
        for (int i = 1; i <= 3; ++i)
            AppendUser(d4, "user" + std::to_string(i), i, "memo " + std::to_string(i));
        ASSERT_EQ(d4close(d4), 0);
        code4initUndo(&m_c4);  // no engine threads while the tests fork
        Reported().clear();
    }
    void TearDown() override {
        m_holder.reset();  // a holder left by a failed test goes before its folder
        CXbaseTest::TearDown();
    }
    // Starts another process that locks record 2 and changes it, and waits until it holds the
    // lock; then sets up this process's context. Once `release` came on m_toHolder, the holder
    // waits nHoldMs, then writes the change and lets the lock go with the close.
    void StartHolder(char release, int nHoldMs) {
        m_holder.emplace([this, release, nHoldMs](Code4& c4) {
            Data4* d4 = d4open(&c4, m_strTable.c_str());
            if (d4 == nullptr || d4top(d4) != 0 || d4skip(d4, 1) != 0 || d4lock(d4, 2) != 0 ||
                d4refreshRecord(d4) != 0)
                return 1;
            d4field(d4, "deptid")->assignLong(777);
            d4field(d4, "userinfo")->assign("changed by the holder");
            if (!m_fromHolder.Send('L') || !m_toHolder.Wait(release))
                return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(nHoldMs));
            return d4close(d4) == 0 ? 0 : 2;
        });
        ASSERT_TRUE(m_holder->Started());
        ASSERT_TRUE(m_fromHolder.Wait('L'));
        InitContext(m_c4);
    }

    std::string m_strTable;
    CMessagePipe m_fromHolder;
    CMessagePipe m_toHolder;
    std::optional<CEngineChild> m_holder;  // after the pipes it uses
};

TEST_F(LockTest, ARecordLockedByAnotherProcessIsWaitedForThenTaken) {
    ASSERT_NO_FATAL_FAILURE(StartHolder('G', 300));
    m_c4.lockDelayMs = 50;
    Data4* d4 = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(d4, nullptr);
    ASSERT_EQ(d4top(d4), 0);
    ASSERT_EQ(d4skip(d4, 1), 0);
    ASSERT_TRUE(m_toHolder.Send('G'));
    ASSERT_EQ(d4lock(d4, 2), 0);
    ASSERT_EQ(d4refreshRecord(d4), 0);
    // Only after the holder wrote and released can the lock have been taken.
    EXPECT_EQ(f4long(d4field(d4, "deptid")), 777);
    EXPECT_EQ(f4memoStr(d4field(d4, "userinfo")), "changed by the holder");
    EXPECT_EQ(m_holder->Wait(), 0);
    EXPECT_TRUE(Reported().empty());
}

TEST_F(LockTest, ALockHeldPastTheRetryLimitFailsThroughTheHook) {
    ASSERT_NO_FATAL_FAILURE(StartHolder('D', 0));
    m_c4.lockAttempts = 3;
    m_c4.lockDelayMs = 10;
    Data4* d4 = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(d4, nullptr);
    EXPECT_EQ(d4lock(d4, 2), XB_ERR_LOCK);
    ASSERT_EQ(Reported().size(), 1u);
    EXPECT_EQ(Reported()[0].code, XB_ERR_LOCK);
    EXPECT_EQ(Reported()[0].path, m_strTable);
    m_c4.errorCode = 0;
    EXPECT_EQ(d4lockAll(d4), XB_ERR_LOCK);  // the table lock covers record 2
    m_c4.errorCode = 0;
    EXPECT_EQ(d4lock(d4, 3), 0);  // other records are free
    ASSERT_TRUE(m_toHolder.Send('D'));
    EXPECT_EQ(m_holder->Wait(), 0);
    ASSERT_EQ(d4close(d4), 0);
    EXPECT_EQ(Reported().size(), 2u);
}

TEST_F(LockTest, HandlesOfOneProcessExcludeEachOtherAcrossThreads) {
    InitContext(m_c4);
    m_c4.lockDelayMs = 10;
    Data4* a = d4open(&m_c4, m_strTable.c_str());
    Data4* b = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(d4top(a), 0);
    ASSERT_EQ(d4lock(a, 1), 0);
    d4field(a, "deptid")->assignLong(55);
    CBoundedThread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        d4unlock(a);
    });
    ASSERT_EQ(d4top(b), 0);
    EXPECT_EQ(d4lock(b, 1), 0);  // waits for the other handle's unlock
    releaser.Join();
    ASSERT_EQ(d4refreshRecord(b), 0);
    EXPECT_EQ(f4long(d4field(b, "deptid")), 55);

    m_c4.lockAttempts = 2;
    EXPECT_EQ(d4lockAll(a), XB_ERR_LOCK);
    ASSERT_EQ(Reported().size(), 1u);
}

TEST_F(LockTest, AnExclusiveOpenShutsEveryoneElseOut) {
    CMessagePipe toParent;
    CMessagePipe toChild;
    const std::string path = m_strTable;
    CEngineChild child([&](Code4& c4) {
        c4.accessMode = XB_ACCESS_EXCLUSIVE;
        Data4* d4 = d4open(&c4, path.c_str());
        if (d4 == nullptr || !toParent.Send('X') || !toChild.Wait('D'))
            return 1;
        return d4close(d4) == 0 ? 0 : 2;
    });
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(toParent.Wait('X'));
    InitContext(m_c4);
    for (int mode : {XB_ACCESS_SHARED, XB_ACCESS_EXCLUSIVE}) {
        m_c4.accessMode = mode;
        Reported().clear();
        m_c4.errorCode = 0;
        EXPECT_EQ(d4open(&m_c4, m_strTable.c_str()), nullptr);
        ASSERT_EQ(Reported().size(), 1u);
        EXPECT_EQ(Reported()[0].code, XB_ERR_PERMISSION);
        EXPECT_EQ(Reported()[0].path, m_strTable);
    }
    ASSERT_TRUE(toChild.Send('D'));
    EXPECT_EQ(child.Wait(), 0);
    m_c4.errorCode = 0;
    m_c4.accessMode = XB_ACCESS_SHARED;
    Data4* shared = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(shared, nullptr);
    // And the other way round, between handles of this process.
    m_c4.accessMode = XB_ACCESS_EXCLUSIVE;
    EXPECT_EQ(d4open(&m_c4, m_strTable.c_str()), nullptr);
    EXPECT_EQ(m_c4.errorCode, XB_ERR_PERMISSION);
}

TEST_F(LockTest, TwoProcessesAppendingAtOnceLoseNothing) {
    constexpr int kEach = 300;
    CMessagePipe start;
    const std::string path = m_strTable;
    auto appender = [&](char who) {
        return [&, who](Code4& c4) {
            c4.lockDelayMs = 5;
            c4.lockAttempts = 2000;
            Data4* d4 = d4open(&c4, path.c_str());
            if (d4 == nullptr || !start.Wait('S'))
                return 1;
            for (int i = 0; i < kEach; ++i) {
                if (d4appendStart(d4, 0) != 0 || d4blank(d4) != 0)
                    return 2;
                d4field(d4, "email")->assign(std::string(1, who) + std::to_string(i));
                d4field(d4, "deptid")->assignLong(i);
                d4field(d4, "userinfo")
                    ->assign(MemoText(static_cast<size_t>(i * 3), static_cast<unsigned>(i)));
                if (d4append(d4) != 0)
                    return 3;
            }
            return d4close(d4) == 0 ? 0 : 4;
        };
    };
    CEngineChild a(appender('A'));
    CEngineChild b(appender('B'));
    ASSERT_TRUE(a.Started());
    ASSERT_TRUE(b.Started());
    ASSERT_TRUE(start.Send('S'));
    ASSERT_TRUE(start.Send('S'));
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);

    InitContext(m_c4);
    Data4* d4 = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(d4, nullptr);
    EXPECT_EQ(d4recCount(d4), 3 + 2 * kEach);
    int next[2] = {0, 0};
    long n = 0;
    for (int rc = d4top(d4); rc == 0; rc = d4skip(d4, 1), ++n) {
        if (n < 3)
            continue;
        const std::string email = d4field(d4, "email")->str();
        const int who = email[0] == 'A' ? 0 : 1;
        ASSERT_TRUE(email[0] == 'A' || email[0] == 'B') << email;
        // Each appender's records stand in its own order, each once.
        EXPECT_EQ(email.substr(1, email.find(' ') - 1), std::to_string(next[who]));
        EXPECT_EQ(f4long(d4field(d4, "deptid")), next[who]);
        EXPECT_EQ(f4memoStr(d4field(d4, "userinfo")),
                  MemoText(static_cast<size_t>(next[who] * 3), static_cast<unsigned>(next[who])));
        ++next[who];
    }
    EXPECT_EQ(next[0], kEach);
    EXPECT_EQ(next[1], kEach);
    EXPECT_EQ(ReadFileText(m_strTable).size(), 385u + 280u * (3 + 2 * kEach) + 1);
    EXPECT_TRUE(Reported().empty());
}

TEST_F(LockTest, AnAppendAfterAnotherProcessAppendedWritesBehindItsRecord) {
    // The other process appends while this handle holds the count it read at the open.
    CMessagePipe go;
    const std::string path = m_strTable;
    CEngineChild child([&](Code4& c4) {
        if (!go.Wait('G'))
            return 3;
        Data4* other = d4open(&c4, path.c_str());
        if (other == nullptr || d4appendStart(other, 0) != 0 || d4blank(other) != 0)
            return 1;
        d4field(other, "email")->assign("theirs");
        return d4append(other) == 0 && d4close(other) == 0 ? 0 : 2;
    });
    ASSERT_TRUE(child.Started());
    InitContext(m_c4);
    Data4* d4 = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(d4, nullptr);
    ASSERT_TRUE(go.Send('G'));
    ASSERT_EQ(child.Wait(), 0);
    ASSERT_EQ(d4appendStart(d4, 0), 0);
    ASSERT_EQ(d4blank(d4), 0);
    d4field(d4, "email")->assign("mine");
    ASSERT_EQ(d4append(d4), 0);
    EXPECT_EQ(d4recNo(d4), 5);
    ASSERT_EQ(d4close(d4), 0);
    d4 = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(d4, nullptr);
    EXPECT_EQ(d4recCount(d4), 5);
    ASSERT_EQ(d4skip(d4, 4), 0);
    EXPECT_EQ(d4field(d4, "email")->str().substr(0, 6), "theirs");
    ASSERT_EQ(d4skip(d4, 1), 0);
    EXPECT_EQ(d4field(d4, "email")->str().substr(0, 4), "mine");
    EXPECT_EQ(d4close(d4), 0);
    EXPECT_EQ(ReadFileText(m_strTable).size(), 385u + 280u * 5 + 1);
    EXPECT_TRUE(Reported().empty());
}

TEST_F(LockTest, TheLockAnAppendKeepsHoldsUpNoOtherHandleAndGoesWithTheNextCall) {
    auto append = [](Data4* d4, const char* email) {
        if (d4appendStart(d4, 0) != 0 || d4blank(d4) != 0)
            return -1;
        d4field(d4, "email")->assign(email);
        return d4append(d4);
    };
    // Another process that, each time it is told, tries to append at once (a single lock
    // attempt) and says whether that worked.
    CMessagePipe ask;
    CMessagePipe answer;
    const std::string path = m_strTable;
    CEngineChild child([&](Code4& c4) {
        c4.lockAttempts = 1;
        Data4* other = d4open(&c4, path.c_str());
        for (int i = 0; i < 2 && other != nullptr && ask.Wait('A'); ++i) {
            c4.errorCode = 0;
            if (!answer.Send(append(other, "theirs") == 0 ? 'Y' : 'N'))
                return 1;
        }
        return other != nullptr && d4close(other) == 0 ? 0 : 2;
    });
    ASSERT_TRUE(child.Started());
    auto otherAppends = [&] {
        if (!ask.Send('A'))
            return false;
        return answer.Wait('Y', 10000);
    };
    InitContext(m_c4);
    m_c4.lockAttempts = 1;
    Data4* first = d4openTryLock(&m_c4, m_strTable.c_str(), 0);
    Data4* second = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The lock the first handle's open took, then the one its append kept, give way to the
    // second handle of the same context, and the other way round.
    EXPECT_EQ(append(second, "second"), 0);
    EXPECT_EQ(append(first, "first"), 0);
    EXPECT_EQ(append(second, "second again"), 0);
    // Another process waits while the lock is kept, and appends once the handle goes on.
    EXPECT_FALSE(otherAppends());
    EXPECT_EQ(m_c4.errorCode, 0);
    ASSERT_EQ(d4top(second), 0);
    EXPECT_TRUE(otherAppends());
    EXPECT_EQ(d4close(first), 0);
    EXPECT_EQ(d4close(second), 0);
    EXPECT_EQ(child.Wait(), 0);
    Data4* d4 = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(d4, nullptr);
    std::string emails;
    for (int rc = d4top(d4); rc == 0; rc = d4skip(d4, 1)) {
        std::string email = d4field(d4, "email")->str();
        emails += email.erase(email.find_last_not_of(' ') + 1) + ";";
    }
    EXPECT_EQ(emails, "user1;user2;user3;second;first;second again;theirs;");
    EXPECT_EQ(d4close(d4), 0);
    EXPECT_TRUE(Reported().empty());
}

}  // namespace
}  // namespace xbtest
