// Packs write the memo file anew with the live memos only, d4compactMemo packs a table whose
// memo file has grown far beyond them (and only when it can have the table at once), a process
// killed at any file-system call of a compacting pack leaves the old pair or the new one, and a
// handle that was open across the pack reads the new texts.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "XbaseTestUtil.h"
#include "support/EngineChild.h"
#include "xbase/Code4.h"
#include "xbase/FileOps.h"

namespace xbtest {
namespace {

constexpr size_t kMiB = 1024 * 1024;

off_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The bytes a memo of this length takes in a memo file of 512-byte blocks.
size_t MemoBlocksBytes(size_t length) {
    return length == 0 ? 0 : (8 + length + 511) / 512 * 512;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

class MemoCompactTest : public CXbaseTest {
protected:
    void SetUp() override {
        CXbaseTest::SetUp();
        m_strTable = PathOf("presendo.wdb");
        m_strMemo = PathOf("presendo.wdm");
        CreateTable(m_strTable, kUserFields);
    }

    // Every live record as e-mail and memo text, read by a context of its own.
    Rows ReadRows() const {
        Rows rows;
        Code4 c4;
        InitContext(c4);
        Data4* d4 = d4open(&c4, m_strTable.c_str());
        EXPECT_NE(d4, nullptr);
        if (d4 != nullptr) {
            for (int rc = d4top(d4); rc == 0; rc = d4skip(d4, 1)) {
                EXPECT_EQ(d4deleted(d4), 0);
                rows.emplace_back(d4field(d4, "email")->str(), f4memoStr(d4field(d4, "userinfo")));
            }
            d4close(d4);
        }
        code4initUndo(&c4);
        return rows;
    }

    // Gives record recNo of an open table another memo text.
    static void Replace(Data4* d4, long recNo, const std::string& text) {
        ASSERT_EQ(d4top(d4), 0);
        if (recNo > 1) {
            ASSERT_EQ(d4skip(d4, recNo - 1), 0);
        }
        ASSERT_EQ(d4lock(d4, recNo), 0);
        d4field(d4, "userinfo")->assign(text);
        ASSERT_EQ(d4unlock(d4), 0);
    }

    // Users u0.. with memos of these lengths, each written three times (the last text stays).
    void Fill(const std::vector<size_t>& lengths) {
        Data4* d4 = d4open(&m_c4, m_strTable.c_str());
        ASSERT_NE(d4, nullptr);
        for (size_t i = 0; i < lengths.size(); ++i)
            AppendUser(d4, "u" + std::to_string(i), static_cast<long>(i), MemoText(7, 1));
        for (unsigned round = 1; round <= 2; ++round) {
            for (size_t i = 0; i < lengths.size(); ++i)
                Replace(d4, static_cast<long>(i) + 1,
                        MemoText(lengths[i], round * 100 + static_cast<unsigned>(i)));
        }
        ASSERT_EQ(d4close(d4), 0);
    }

    std::string m_strTable;
    std::string m_strMemo;
};

TEST_F(MemoCompactTest, PackKeepsOnlyTheLiveMemosAndHandsOutTheBlockAfterThem) {
    const std::vector<size_t> lengths = {0, 10, 504, 505, 70000, 3000};
    Fill(lengths);
    Rows before = ReadRows();
    const off_t grown = SizeOf(m_strMemo);

    Data4* d4 = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(d4, nullptr);
    ASSERT_EQ(d4lockAll(d4), 0);
    ASSERT_EQ(d4top(d4), 0);
    ASSERT_EQ(d4skip(d4, 4), 0);
    ASSERT_EQ(d4delete(d4), 0);  // u4, the 70000 bytes
    ASSERT_EQ(d4pack(d4), 0);
    ASSERT_EQ(d4unlock(d4), 0);
    before.erase(before.begin() + 4);
    EXPECT_EQ(ReadRows(), before);

    size_t live = 512;
    for (size_t i = 0; i < lengths.size(); ++i)
        live += i == 4 ? 0 : MemoBlocksBytes(lengths[i]);
    const std::string memo = ReadFileText(m_strMemo);
    EXPECT_LT(static_cast<off_t>(live), grown);
    EXPECT_EQ(memo.size(), live);
    EXPECT_EQ(Be32(memo, 0), live / 512);
    EXPECT_EQ(SizeOf(m_strTable + ".pack"), -1);
    EXPECT_EQ(SizeOf(m_strMemo + ".pack"), -1);
    EXPECT_EQ(SizeOf(m_strTable + ".switch"), -1);

    // The packing handle goes on with the new pair: a new memo goes after the kept ones.
    AppendUser(d4, "late", 9, MemoText(900, 5));
    before.emplace_back(std::string("late").append(96, ' '), MemoText(900, 5));
    ASSERT_EQ(d4close(d4), 0);
    EXPECT_EQ(ReadRows(), before);
    EXPECT_EQ(SizeOf(m_strMemo), static_cast<off_t>(live + MemoBlocksBytes(900)));
    EXPECT_TRUE(Reported().empty());
}

TEST_F(MemoCompactTest, CompactsOnlyWhenTheFileHasGrownFarBeyondItsLiveMemos) {
    struct Case {
        const char* name;
        std::vector<size_t> lengths;  // the texts that stay, after two of each
        bool bPacks;
    };
    // Two rounds of writes leave about twice the live bytes plus what the first round wrote.
    const Case cases[] = {
        {"a small file is never packed", {300 * 1024}, false},
        {"a file of live memos is kept", {kMiB, 900 * 1024}, false},
        {"replaced large texts are reclaimed", {1, 2}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(m_strTable.c_str());
        std::remove(m_strMemo.c_str());
        CreateTable(m_strTable, kUserFields);
        Fill(c.lengths);
        if (c.bPacks) {
            // The first texts were large: what the rounds replaced is waste.
            Data4* d4 = d4open(&m_c4, m_strTable.c_str());
            ASSERT_NE(d4, nullptr);
            for (long recNo = 1; recNo <= 2; ++recNo)
                Replace(d4, recNo, MemoText(kMiB, 7));
            for (long recNo = 1; recNo <= 2; ++recNo)
                Replace(d4, recNo, MemoText(c.lengths[static_cast<size_t>(recNo - 1)], 8));
            ASSERT_EQ(d4close(d4), 0);
        }
        const Rows before = ReadRows();
        const off_t size = SizeOf(m_strMemo);
        Data4* d4 = d4open(&m_c4, m_strTable.c_str());
        ASSERT_NE(d4, nullptr);
        EXPECT_EQ(d4compactMemo(d4), c.bPacks ? 1 : 0);
        ASSERT_EQ(d4close(d4), 0);
        EXPECT_EQ(ReadRows(), before);
        if (c.bPacks)
            EXPECT_EQ(SizeOf(m_strMemo), static_cast<off_t>(512 + 2 * 512));
        else
            EXPECT_EQ(SizeOf(m_strMemo), size);
    }
    EXPECT_TRUE(Reported().empty());
}

TEST_F(MemoCompactTest, ATableThatAnotherHandleHoldsIsLeftForALaterCall) {
    Fill({2 * kMiB, 1});
    Data4* d4 = d4open(&m_c4, m_strTable.c_str());
    ASSERT_NE(d4, nullptr);
    Replace(d4, 1, "short now");
    const off_t size = SizeOf(m_strMemo);
    ASSERT_GT(size, static_cast<off_t>(4 * kMiB));

    Code4 other;
    InitContext(other);
    Data4* holder = d4open(&other, m_strTable.c_str());
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(d4top(holder), 0);
    ASSERT_EQ(d4lock(holder, 1), 0);
    EXPECT_EQ(d4compactMemo(d4), 0);
    EXPECT_EQ(SizeOf(m_strMemo), size);
    ASSERT_EQ(d4unlock(holder), 0);
    EXPECT_EQ(d4compactMemo(d4), 1);
    EXPECT_LT(SizeOf(m_strMemo), static_cast<off_t>(kMiB));

    // The holder, open across the switch, reads the texts of the new pair.
    ASSERT_EQ(d4top(holder), 0);
    EXPECT_EQ(f4memoStr(d4field(holder, "userinfo")), "short now");
    ASSERT_EQ(d4skip(holder, 1), 0);
    EXPECT_EQ(f4memoStr(d4field(holder, "userinfo")), MemoText(1, 201));
    d4close(holder);
    code4initUndo(&other);
    d4close(d4);
    EXPECT_TRUE(Reported().empty());
}

// File functions that end the process (as a kill would) at the n-th call of the thread that
// armed them, before the call is made.
struct KillAtCall {
    static int& Target() {
        static int n = 0;
        return n;
    }
    static int& Calls() {
        static int n = 0;
        return n;
    }
    static bool Due() {
        static const pthread_t armed = pthread_self();
        if (pthread_equal(armed, pthread_self()) && ++Calls() == Target())
            ::_exit(42);
        return false;
    }
    static const XbFileOps& Ops() {
        static const XbFileOps table = [] {
            XbFileOps ops = xbPosixFileOps();
            ops.preadCached = nullptr;
            ops.open = [](const char* p, int f, mode_t m) {
                return Due() ? -1 : xbPosixFileOps().open(p, f, m);
            };
            ops.pread = [](int fd, void* b, size_t n, off_t o) {
                return Due() ? -1 : xbPosixFileOps().pread(fd, b, n, o);
            };
            ops.pwrite = [](int fd, const void* b, size_t n, off_t o) {
                return Due() ? -1 : xbPosixFileOps().pwrite(fd, b, n, o);
            };
            ops.ftruncate = [](int fd, off_t n) {
                return Due() ? -1 : xbPosixFileOps().ftruncate(fd, n);
            };
            ops.fsync = [](int fd) { return Due() ? -1 : xbPosixFileOps().fsync(fd); };
            ops.rename = [](const char* a, const char* b) {
                return Due() ? -1 : xbPosixFileOps().rename(a, b);
            };
            ops.unlink = [](const char* p) { return Due() ? -1 : xbPosixFileOps().unlink(p); };
            ops.fstat = [](int fd, struct stat* st) {
                return Due() ? -1 : xbPosixFileOps().fstat(fd, st);
            };
            ops.stat = [](const char* p, struct stat* st) {
                return Due() ? -1 : xbPosixFileOps().stat(p, st);
            };
            return ops;
        }();
        return table;
    }
};

TEST_F(MemoCompactTest, AProcessKilledAtAnyCallOfACompactingPackLeavesTheOldPairOrTheNew) {
    Fill({600 * 1024, 20, 900 * 1024, 3000});
    const Rows oldRows = ReadRows();
    Rows newRows = oldRows;
    newRows.erase(newRows.begin() + 1);
    const std::string oldTable = ReadFileText(m_strTable);
    const std::string oldMemo = ReadFileText(m_strMemo);
    code4initUndo(&m_c4);

    int nOld = 0;
    int nNew = 0;
    for (int n = 1;; ++n) {
        ASSERT_LT(n, 400);
        WriteFile(m_strTable, oldTable);
        WriteFile(m_strMemo, oldMemo);
        CEngineChild child([&](Code4& c4) {
            Data4* d4 = d4open(&c4, m_strTable.c_str());
            if (d4 == nullptr || d4deferChanges(d4) != 0 || d4top(d4) != 0 || d4skip(d4, 1) != 0 ||
                d4delete(d4) != 0)
                return 1;
            KillAtCall::Target() = n;
            xbSetFileOps(&KillAtCall::Ops());
            return d4pack(d4) == 0 ? 0 : 1;
        });
        const int status = child.Wait();
        ASSERT_TRUE(status == 0 || status == 42) << "call " << n << ": " << status;
        const Rows rows = ReadRows();
        const bool bOld = rows == oldRows;
        const bool bNew = rows == newRows;
        EXPECT_TRUE(bOld || bNew) << "killed at call " << n;
        nOld += bOld ? 1 : 0;
        nNew += bNew ? 1 : 0;
        // Whoever holds the table next removes what a pack left before its commit.
        InitContext(m_c4);
        Data4* d4 = d4open(&m_c4, m_strTable.c_str());
        ASSERT_NE(d4, nullptr);
        EXPECT_EQ(d4compactMemo(d4), 0);
        d4close(d4);
        code4initUndo(&m_c4);
        for (const std::string& left :
             {m_strTable + ".pack", m_strMemo + ".pack", m_strTable + ".switch"})
            EXPECT_EQ(SizeOf(left), -1) << left << " after a kill at call " << n;
        EXPECT_EQ(SizeOf(m_strMemo) < static_cast<off_t>(oldMemo.size()), bNew) << n;
        if (status == 0) {
            EXPECT_TRUE(bNew);
            break;
        }
    }
    EXPECT_GT(nOld, 5);
    EXPECT_GT(nNew, 2);
    EXPECT_TRUE(Reported().empty());
    InitContext(m_c4);
}

}  // namespace
}  // namespace xbtest
