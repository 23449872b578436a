// Another process that holds a record lock or the whole user table through the table engine
// while the server works: the server waits for the lock and succeeds once it is released, an
// unrelated lock does not hold it up, and a lock held past the retry limit ends the process
// through the error hook with the engine's lock error; the tables stay whole either way.
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/CommandCodes.h"
#include "reliability/ReliabilityUtil.h"
#include "server/data/CBoardDatabase.h"
#include "server/handlers/RequestLog.h"
#include "server/process/ServerGlobals.h"
#include "support/EngineChild.h"
#include "xbase/Code4.h"

namespace {

using namespace std::chrono_literals;

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A user's record or the whole table; or, on the history table, the append position.
enum class LockKind { Record, Table, Append };

// A process of its own that opens the user table through the engine (shared, as every program
// that shares the table does), takes the lock, says so on its pipe, holds the lock for holdMs
// (or until its control pipe closes when holdMs is negative), then sends the monotonic time
// just before it releases the lock, and ends.
class CLockHolder {
public:
    CLockHolder(const std::string& strTable, LockKind kind, const std::string& strEmail,
                int nHoldMs) {
        int report[2];
        int control[2];
        if (pipe(report) != 0 || pipe(control) != 0) {
            return;
        }
        m_child = std::make_unique<CEngineChild>([&](Code4& c4) {
            close(report[0]);
            close(control[1]);
            return Hold(c4, strTable, kind, strEmail, nHoldMs, report[1], control[0]);
        });
        close(report[1]);
        close(control[0]);
        m_report = report[0];
        m_control = control[1];
    }
    ~CLockHolder() { Release(); }
    CLockHolder(const CLockHolder&) = delete;
    CLockHolder& operator=(const CLockHolder&) = delete;

    // Until the child holds its lock; false when it could not take it.
    bool WaitLocked() {
        char c = 0;
        pollfd pfd{m_report, POLLIN, 0};
        return poll(&pfd, 1, 10000) == 1 && read(m_report, &c, 1) == 1 && c == 'L';
    }
    // The monotonic time just before the child released its lock; 0 when it did not say.
    int64_t WaitReleased() {
        int64_t t = 0;
        pollfd pfd{m_report, POLLIN, 0};
        if (poll(&pfd, 1, 15000) != 1 || read(m_report, &t, sizeof(t)) != sizeof(t)) {
            return 0;
        }
        return t;
    }
    // Ends a holder that holds until told, and waits for it; its exit status.
    int Release() {
        if (m_control >= 0) {
            close(m_control);
            m_control = -1;
        }
        int status = -1;
        if (m_child) {
            status = m_child->Wait();
            m_child.reset();
        }
        if (m_report >= 0) {
            close(m_report);
            m_report = -1;
        }
        return status;
    }

private:
    static int Hold(Code4& c4, const std::string& strTable, LockKind kind,
                    const std::string& strEmail, int nHoldMs, int report, int control) {
        c4.accessMode = XB_ACCESS_SHARED;
        Data4* d4 = kind == LockKind::Append ? d4openTryLock(&c4, strTable.c_str(), 0)
                                             : d4open(&c4, strTable.c_str());
        if (d4 == nullptr) {
            return 3;
        }
        int rc = -1;
        if (kind == LockKind::Append) {
            // The open took the append lock when it was free, and keeps it until the close.
            rc = 0;
        } else if (kind == LockKind::Table) {
            rc = d4lockAll(d4);
        } else {
            Field4* email = d4field(d4, "email");
            for (int r = d4top(d4); r == 0; r = d4skip(d4, 1)) {
                std::string text = email->str();
                text.erase(text.find_last_not_of(' ') + 1);
                if (text == strEmail) {
                    rc = d4lock(d4, d4recNo(d4), 1);
                    break;
                }
            }
        }
        if (rc != 0 || write(report, "L", 1) != 1) {
            return 4;
        }
        if (nHoldMs >= 0) {
            usleep(static_cast<useconds_t>(nHoldMs) * 1000);
        } else {
            char c;
            while (read(control, &c, 1) > 0) {
            }
        }
        const int64_t t = MonotonicNs();
        if (write(report, &t, sizeof(t)) != sizeof(t)) {
            return 5;
        }
        d4unlock(d4);
        d4close(d4);
        code4initUndo(&c4);
        return 0;
    }

    std::unique_ptr<CEngineChild> m_child;
    int m_report = -1;
    int m_control = -1;
};

struct ContentionCase {
    const char* pszName;
    LockKind kind;
    const char* pszLocked;  // the user whose record the holder locks (record locks)
    std::vector<uint8_t> request;
    bool bWaits;             // the request needs the lock the holder has
    const char* pszInTable;  // text the user table then holds (dump_table.py's output)
};

void PrintTo(const ContentionCase& c, std::ostream* os) {
    *os << c.pszName;
}

class LockContentionTest : public ::testing::TestWithParam<ContentionCase> {};

TEST_P(LockContentionTest, ServerWaitsForTheOtherProcessThenSucceeds) {
    const ContentionCase& c = GetParam();
    CTestInstall install;
    ASSERT_TRUE(BuildBoard(install));
    CServerChild server(install);
    ASSERT_TRUE(server.WaitUntilServing());
    for (const char* email : {"una@rel.test", "otto@rel.test"}) {
        const std::optional<CReply> added = Exchange(AddUserRequest(email));
        ASSERT_TRUE(added.has_value());
        added->Bytes();
    }

    const std::string table = install.ProgramFolder() + "/presendo.wdb";
    // A lock the request needs is let go after 3 s: the answer must come after that. A lock it
    // does not need is held until the answer is in, so that an answer at all shows the request
    // was not held up by it, however slow the machine.
    CLockHolder holder(table, c.kind, c.pszLocked, c.bWaits ? 3000 : -1);
    ASSERT_TRUE(holder.WaitLocked());
    const std::optional<CReply> reply = Exchange(c.request);
    const int64_t tAnswered = MonotonicNs();
    if (c.bWaits) {
        const int64_t tReleased = holder.WaitReleased();
        ASSERT_NE(tReleased, 0);
        EXPECT_GT(tAnswered, tReleased) << "answered before the lock was released";
    }
    EXPECT_EQ(holder.Release(), 0);

    ASSERT_TRUE(reply.has_value())
        << (c.bWaits ? "no answer" : "held up by a lock it does not need");
    CReply r = *reply;
    r.Int();
    EXPECT_EQ(r.Int(), 0) << "result code";
    // The change is in the table, the tables read whole, and the server serves on.
    EXPECT_NE(DumpTable(table).find(c.pszInTable), std::string::npos) << DumpTable(table);
    const CCheckResult check = CheckTables(install.ProgramFolder());
    EXPECT_EQ(check.nStatus, 0) << check.strOutput;
    EXPECT_TRUE(server.WaitUntilServing(30s));
    EXPECT_EQ(server.Stop(), std::optional<int>(1));
}

INSTANTIATE_TEST_SUITE_P(
    Locks, LockContentionTest,
    ::testing::Values(
        ContentionCase{"RecordLockHoldsUpAStatusChange", LockKind::Record, "una@rel.test",
                       CRequest(CMD_SET_USER_STATUS)
                           .Str("una@rel.test")
                           .Int(1)
                           .Str("in late")
                           .Str("desk")
                           .Bytes(),
                       true, "EMAIL=una@rel.test\tFNAME=F\tLNAME=L"},
        ContentionCase{"RecordLockHoldsUpThePackOfADelete", LockKind::Record, "una@rel.test",
                       CRequest(CMD_DELETE_USER).Str("otto@rel.test").Str(kAdmin).Bytes(), true,
                       "EMAIL=una@rel.test"},
        ContentionCase{"TableLockHoldsUpAnAppend", LockKind::Table, "",
                       CRequest(CMD_ADD_USER)
                           .Str("neu@rel.test")
                           .Str("N")
                           .Str("U")
                           .Str("pw")
                           .Int(0)
                           .Int(0)
                           .Int(0)
                           .Str(kAdmin)
                           .Bytes(),
                       true, "EMAIL=neu@rel.test"},
        ContentionCase{"TableLockHoldsUpAMemoChange", LockKind::Table, "",
                       CRequest(CMD_UPDATE_USER_INFO)
                           .Str("otto@rel.test")
                           .Int(0)
                           .Str("room 4\r\nphone 17")
                           .Str(kAdmin)
                           .Bytes(),
                       true, "USERINFO=room 4\\r\\nphone 17"},
        ContentionCase{"RecordLockOfAnotherUserHoldsUpNothing", LockKind::Record, "otto@rel.test",
                       CRequest(CMD_SET_USER_STATUS)
                           .Str("una@rel.test")
                           .Int(0)
                           .Str("away")
                           .Str("desk")
                           .Bytes(),
                       false, "MESSAGE=away"}),
    [](const auto& test) { return std::string(test.param.pszName); });

// ---- the retry limit, with the engine and the error hook in this process --------------------

std::string Escaped(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (std::strchr("\\^$.|?*+()[]{}", ch) != nullptr) {
            out += '\\';
        }
        out += ch;
    }
    return out;
}

// In the death-test child: the hook ends the process without exit handlers; in console mode it
// prints every queued log line first, to standard output, which goes to standard error here.
void PrintLogLinesAtExit() {
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    g_bConsole.store(1);
}

// Thirty tries a second apart would take half a minute; the limit is the context's, so three
// tries 50 ms apart show the same path.
TEST(LockRetryLimitTest, ALockHeldPastTheLimitEndsTheProcessThroughTheHook) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CScratchDir dir("retry-limit", true);
    ASSERT_TRUE(BuildBoardInProcess(dir.Path()));
    ASSERT_EQ(g_Database.SetUserStatus("user@rel.test", 1, "before", "desk", 0), RESULT_SUCCESS);
    const std::string table = dir.Path() + "/presendo.wdb";
    const std::string history = dir.Path() + "/presendo.wdh";
    ASSERT_NE(DumpTable(history).find("MESSAGE=before"), std::string::npos);

    const struct {
        LockKind kind;
        const std::string& locked;
    } cases[] = {
        {LockKind::Record, table},
        {LockKind::Table, table},
        // The status change also appends to the history: that lock, too, is had before the
        // user's record is written.
        {LockKind::Append, history},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locked);
        CLockHolder holder(c.locked, c.kind, "user@rel.test", -1);
        ASSERT_TRUE(holder.WaitLocked());
        EXPECT_EXIT(
            {
                PrintLogLinesAtExit();
                g_Database.lockAttempts = 3;
                g_Database.lockDelayMs = 50;
                g_Database.SetUserStatus("user@rel.test", 0, "after", "desk", 0);
                std::fprintf(stderr, "returned\n");
            },
            ::testing::ExitedWithCode(0),
            "^Database Error: Locking File \\(-50\\) - " + Escaped(c.locked) + "\n$");
        EXPECT_EQ(holder.Release(), 0);
        // The change that could not be made is not there. (The child that ran the statement ran
        // the test again from its start on this folder, so the table is the one it left.)
        const std::string after = DumpTable(table);
        const size_t nLine = after.find("EMAIL=user@rel.test\t");
        ASSERT_NE(nLine, std::string::npos) << after;
        EXPECT_NE(after.substr(nLine, after.find('\n', nLine) - nLine)
                      .find("\tSTATUS=True\tMESSAGE=before\t"),
                  std::string::npos)
            << after;
        EXPECT_EQ(after.find("after"), std::string::npos) << after;
        EXPECT_EQ(DumpTable(history).find("MESSAGE=after"), std::string::npos);
        const CCheckResult check = CheckTables(dir.Path());
        EXPECT_EQ(check.nStatus, 0) << check.strOutput;
    }
}

}  // namespace
