// Crash safety: processes killed at random moments while they append, change and pack lose no
// record they finished and duplicate none; a pack by one process while another appends loses
// none of the other's records.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "ProcessUtil.h"
#include "XbaseTestUtil.h"
#include "support/EngineChild.h"
#include "xbase/Code4.h"

namespace xbtest {
namespace {

std::string MemoFor(long key, long value) {
    return MemoText(static_cast<size_t>((key * 31 + value * 97) % 1200),
                    static_cast<unsigned>(key + value));
}

void Say(int fd, const std::string& line) {
    const std::string text = line + "\n";
    // One short write to a pipe is atomic: the parent sees the whole line or nothing.
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ::_exit(9);
}

// The workload of a child that the parent kills: appends, locked changes and packs, each
// announced before it starts ("a", "c", "d") and confirmed once the engine returned ("A", "C",
// "D"). It never ends by itself; an engine failure ends it with status 1.
int Worker(Code4& c4, const std::string& path, int out, long firstKey, unsigned seed) {
    c4.lockDelayMs = 5;
    c4.lockAttempts = 1000;
    Data4* d4 = d4open(&c4, path.c_str());
    if (d4 == nullptr)
        return 1;
    Field4* email = d4field(d4, "email");
    Field4* deptid = d4field(d4, "deptid");
    Field4* settings = d4field(d4, "settings");
    Field4* userinfo = d4field(d4, "userinfo");
    std::mt19937 random(seed);
    Say(out, "R");
    for (long key = firstKey;;) {
        const auto op = static_cast<unsigned>(random() % 10);
        const long count = d4recCount(d4);
        if (op < 6 || count == 0) {
            Say(out, "a " + std::to_string(key));
            if (d4appendStart(d4, 0) != 0 || d4blank(d4) != 0)
                return 1;
            email->assign("k" + std::to_string(key));
            deptid->assignLong(key);
            settings->assignLong(0);
            userinfo->assign(MemoFor(key, 0));
            if (d4append(d4) != 0)
                return 1;
            Say(out, "A " + std::to_string(key));
            ++key;
            continue;
        }
        const long recNo = 1 + static_cast<long>(random() % static_cast<unsigned>(count));
        if (op < 9) {
            if (d4top(d4) != 0 || (recNo > 1 && d4skip(d4, recNo - 1) != 0) ||
                d4lock(d4, recNo) != 0 || d4refreshRecord(d4) != 0)
                return 1;
            if (d4deleted(d4)) {
                if (d4unlock(d4) != 0)
                    return 1;
                continue;
            }
            const long k = f4long(deptid);
            const long v = f4long(settings) + 1;
            Say(out, "c " + std::to_string(k) + " " + std::to_string(v));
            settings->assignLong(v);
            userinfo->assign(MemoFor(k, v));
            if (d4unlock(d4) != 0)
                return 1;
            Say(out, "C " + std::to_string(k) + " " + std::to_string(v));
        } else {
            if (d4lockAll(d4) != 0 || d4top(d4) != 0 || (recNo > 1 && d4skip(d4, recNo - 1) != 0))
                return 1;
            const long k = f4long(deptid);
            Say(out, "d " + std::to_string(k));
            userinfo->setLen(0);
            if (d4delete(d4) != 0 || d4pack(d4) != 0 || d4unlock(d4) != 0)
                return 1;
            Say(out, "D " + std::to_string(k));
        }
    }
}

// What the parent knows of each key from the workers' messages and its own checks.
struct KeyState {
    bool bAppended = false;  // confirmed, or seen in the table
    bool bDeleteIntent = false;
    bool bDeleted = false;    // confirmed, or seen gone
    long confirmedValue = 0;  // the value can only be this or a later announced one
    long maxValue = 0;
};

class CrashTest : public CXbaseTest {
protected:
    void SetUp() override {
        CXbaseTest::SetUp();
        m_strTable = PathOf("presendo.wdb");
        CreateTable(m_strTable, kUserFields);
        code4initUndo(&m_c4);
    }

    void Apply(const std::string& messages) {
        std::istringstream in(messages);
        std::string kind;
        while (in >> kind) {
            if (kind == "R")
                continue;
            long key = 0;
            in >> key;
            KeyState& s = m_keys[key];
            if (kind == "a") {
                // announced only: may or may not be in the table
            } else if (kind == "A") {
                s.bAppended = true;
            } else if (kind == "c" || kind == "C") {
                long value = 0;
                in >> value;
                s.maxValue = std::max(s.maxValue, value);
                if (kind == "C")
                    s.confirmedValue = std::max(s.confirmedValue, value);
            } else if (kind == "d") {
                s.bDeleteIntent = true;
            } else if (kind == "D") {
                s.bDeleted = true;
            }
        }
    }

    // Reads the whole table and holds it against what the workers confirmed.
    void Verify(int round) {
        InitContext(m_c4);
        Data4* d4 = d4open(&m_c4, m_strTable.c_str());
        ASSERT_NE(d4, nullptr) << "round " << round;
        std::map<long, int> copies;
        for (int rc = d4top(d4); rc == 0; rc = d4skip(d4, 1)) {
            const long key = f4long(d4field(d4, "deptid"));
            const long value = f4long(d4field(d4, "settings"));
            ASSERT_EQ(m_keys.count(key), 1u) << "round " << round << ": unknown key " << key;
            KeyState& s = m_keys[key];
            EXPECT_FALSE(s.bDeleted) << "round " << round << ": deleted key " << key;
            EXPECT_EQ(++copies[key], 1) << "round " << round << ": key " << key << " twice";
            if (d4deleted(d4)) {
                EXPECT_TRUE(s.bDeleteIntent) << "round " << round << ": key " << key;
            } else if (s.bDeleteIntent) {
                s.bDeleteIntent = false;  // the pack never got as far as marking it
            }
            EXPECT_GE(value, s.confirmedValue) << "round " << round << ": key " << key;
            EXPECT_LE(value, std::max(s.maxValue, s.confirmedValue)) << "round " << round;
            EXPECT_EQ(d4field(d4, "email")->str().substr(0, 1 + std::to_string(key).size()),
                      "k" + std::to_string(key));
            // A record marked for a pack had its memo emptied in the same record write.
            EXPECT_EQ(f4memoStr(d4field(d4, "userinfo")),
                      d4deleted(d4) ? std::string() : MemoFor(key, value))
                << "round " << round << ": key " << key;
            s.bAppended = true;
            s.confirmedValue = value;
            s.maxValue = value;
        }
        EXPECT_TRUE(Reported().empty()) << "round " << round;
        for (auto& [key, s] : m_keys) {
            if (copies.count(key))
                continue;
            EXPECT_TRUE(!s.bAppended || s.bDeleteIntent || s.bDeleted)
                << "round " << round << ": lost key " << key;
            if (s.bAppended)
                s.bDeleted = true;
        }
        ASSERT_EQ(d4close(d4), 0);
        code4initUndo(&m_c4);
    }

    std::string m_strTable;
    std::map<long, KeyState> m_keys;
};

TEST_F(CrashTest, KilledWorkersLoseAndDuplicateNothing) {
    constexpr int kRounds = 30;
    std::mt19937 random(20240611);
    for (int round = 0; round < kRounds; ++round) {
        CMessagePipe messages;
        const std::string path = m_strTable;
        CEngineChild child([&](Code4& c4) {
            return Worker(c4, path, messages.WriteFd(), 1 + round * 100000L,
                          static_cast<unsigned>(round));
        });
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(messages.Wait('R'));
        ::usleep(static_cast<useconds_t>(1000 + random() % 40000));
        const int status = child.Kill();
        ASSERT_NE(status, -1);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the worker ended by itself in round " << round;
        ::fcntl(messages.ReadFd(), F_SETFL, O_NONBLOCK);
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(messages.ReadFd(), buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        Apply(text);
        Verify(round);
        if (HasFatalFailure() || HasNonfatalFailure())
            return;
    }
    long present = 0;
    for (const auto& [key, s] : m_keys)
        present += s.bAppended && !s.bDeleted;
    EXPECT_GT(present, 0);
}

TEST_F(CrashTest, APackWhileAnotherProcessAppendsLosesNoneOfItsRecords) {
    InitContext(m_c4);
    Data4* d4 = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(d4, nullptr);
    for (int i = 0; i < 40; ++i)
        AppendUser(d4, "mine", -1 - i, "");
    ASSERT_EQ(d4close(d4), 0);
    code4initUndo(&m_c4);

    // The other process appends until told to stop, then reports how many it appended.
    CMessagePipe started;
    CMessagePipe stop;
    CMessagePipe report;
    const std::string path = m_strTable;
    CEngineChild child([&](Code4& c4) {
        c4.lockDelayMs = 2;
        c4.lockAttempts = 5000;
        Data4* t = d4open(&c4, path.c_str());
        if (t == nullptr || !started.Send('S'))
            return 1;
        long i = 0;
        for (; !stop.Wait('Q', 0); ++i) {
            if (d4appendStart(t, 0) != 0 || d4blank(t) != 0)
                return 2;
            d4field(t, "email")->assign("theirs");
            d4field(t, "deptid")->assignLong(i);
            d4field(t, "userinfo")->assign(MemoFor(i, 0));
            if (d4append(t) != 0)
                return 3;
        }
        Say(report.WriteFd(), std::to_string(i));
        return d4close(t) == 0 ? 0 : 4;
    });
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(started.Wait('S'));
    InitContext(m_c4);
    m_c4.lockDelayMs = 2;
    m_c4.lockAttempts = 5000;
    // Pack away one of this process's records at a time while the other appends.
    for (int round = 0; round < 20; ++round) {
        d4 = d4open(&m_c4, m_strTable.c_str());
        ASSERT_NE(d4, nullptr);
        ASSERT_EQ(d4lockAll(d4), 0);
        for (int rc = d4top(d4); rc == 0; rc = d4skip(d4, 1)) {
            if (f4long(d4field(d4, "deptid")) == -1 - 2 * round) {
                ASSERT_EQ(d4delete(d4), 0);
                break;
            }
        }
        ASSERT_EQ(d4pack(d4), 0);
        ASSERT_EQ(d4unlock(d4), 0);
        ASSERT_EQ(d4close(d4), 0);
    }
    ASSERT_TRUE(stop.Send('Q'));
    EXPECT_EQ(child.Wait(), 0);
    char buf[32] = {};
    ASSERT_GT(::read(report.ReadFd(), buf, sizeof buf - 1), 0);
    const long appended = std::atol(buf);
    EXPECT_GT(appended, 0);

    d4 = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(d4, nullptr);
    std::set<long> mine;
    long next = 0;
    for (int rc = d4top(d4); rc == 0; rc = d4skip(d4, 1)) {
        const long value = f4long(d4field(d4, "deptid"));
        if (value < 0) {
            mine.insert(value);
            continue;
        }
        EXPECT_EQ(value, next);
        EXPECT_EQ(f4memoStr(d4field(d4, "userinfo")), MemoFor(value, 0));
        ++next;
    }
    EXPECT_EQ(next, appended);
    EXPECT_EQ(mine.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(mine.count(-2 - 2 * i), 1u);
    EXPECT_TRUE(Reported().empty());
}

}  // namespace
}  // namespace xbtest
