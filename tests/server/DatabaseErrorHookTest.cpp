// The database error hook: the log line for each kind of engine error, the header repair, and
// the end of the process. The hook ends the process, so each case runs in a death-test child,
// in console mode, where the hook prints the queued log lines before it ends the process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Endian.h"
#include "server/data/CHistoryRecord.h"
#include "server/data/DatabaseErrorHook.h"
#include "server/handlers/RequestLog.h"
#include "server/process/ServerGlobals.h"
#include "support/FileText.h"
#include "xbase/Code4.h"
#include "xbase/FileOps.h"

namespace {

const Field4info kMemoFields[] = {
    {"email", 'C', 100, 0}, {"userinfo", 'M', 0, 0}, {nullptr, 0, 0, 0}};

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// In the child: the hook runs no exit handlers; in console mode it prints the queued lines to
// standard output, which goes to stderr here, after a marker, so that the test sees every line
// the hook logged and nothing else.
void PrintLogLinesAtExit() {
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    g_bConsole.store(1);
    std::fputs("lines:\n", stderr);
}

// What the child prints for one logged line: that line alone, and then the process ends.
std::string OneLine(const std::string& result, const std::string& user) {
    return Escaped("lines:\nDatabase Error: " + result + " - " + user + "\n") + "$";
}

class DatabaseErrorHookTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The child runs the test again from its start, so the folder must be the same one.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char* tmp = std::getenv("TMPDIR");
        m_strDir = std::string(tmp && *tmp ? tmp : "/tmp") + "/dbhook-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(m_strDir);
        std::filesystem::create_directories(m_strDir);
        error4SetHook(DatabaseErrorHook);
    }
    void TearDown() override {
        error4SetHook(nullptr);
        std::filesystem::remove_all(m_strDir);
    }
    std::string PathOf(const std::string& name) const { return m_strDir + "/" + name; }

    // A history table with n records and the record count set to `count` in its header.
    void MakeHistory(int n, uint32_t count) {
        Code4 c4;
        ASSERT_EQ(c4.init(), 0);
        c4.accessMode = XB_ACCESS_EXCLUSIVE;
        const std::vector<Field4info> layout = CHistoryRecord::Layout();
        Data4* d4 = d4create(&c4, PathOf("h.wdh").c_str(), layout.data());
        ASSERT_NE(d4, nullptr);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(d4appendStart(d4, 0), 0);
            ASSERT_EQ(d4append(d4), 0);
        }
        ASSERT_EQ(d4close(d4), 0);
        ASSERT_EQ(code4initUndo(&c4), 0);
        std::string bytes = ReadFileText(PathOf("h.wdh"));
        for (size_t i = 0; i < 4; ++i)
            bytes[4 + i] = static_cast<char>((count >> (8 * i)) & 0xFF);
        WriteFile(PathOf("h.wdh"), bytes);
    }
    static uint32_t HeaderCount(const std::string& bytes) {
        return DecodeLE32(reinterpret_cast<const uint8_t*>(bytes.data() + 4));
    }

    std::string m_strDir;
};

// Opens the table in the child and scans it to the end (or the error).
void ScanInChild(const std::string& path) {
    PrintLogLinesAtExit();
    Code4 c4;
    c4.init();
    Data4* d4 = d4open(&c4, path.c_str());
    for (int rc = d4 ? d4top(d4) : -1; rc == 0; rc = d4skip(d4, 1)) {
    }
}

// Raises an engine read error on the file at path, as the engine does when a read fails.
void ReadErrorInChild(const std::string& path) {
    PrintLogLinesAtExit();
    Code4 c4;
    c4.init();
    error4(&c4, XB_ERR_READ, 0, path.c_str());
}

TEST_F(DatabaseErrorHookTest, AHeaderCountingTooManyRecordsIsRepaired) {
    MakeHistory(5, 7);
    EXPECT_EXIT(ScanInChild(PathOf("h.wdh")), ::testing::ExitedWithCode(0),
                OneLine("Corrupt Database Header", "Database Header Automatically Repaired"));
    EXPECT_EQ(HeaderCount(ReadFileText(PathOf("h.wdh"))), 5u);
}

TEST_F(DatabaseErrorHookTest, ARightCountCannotBeRepairedAndIsLeftAlone) {
    MakeHistory(5, 5);  // five records and the end-of-file byte
    const std::string before = ReadFileText(PathOf("h.wdh"));
    EXPECT_EXIT(ReadErrorInChild(PathOf("h.wdh")), ::testing::ExitedWithCode(0),
                OneLine("Corrupt Database Header", "Could Not Repair"));
    EXPECT_EQ(ReadFileText(PathOf("h.wdh")), before);
}

TEST_F(DatabaseErrorHookTest, RecordLengthZeroCannotBeRepaired) {
    MakeHistory(5, 7);
    std::string bytes = ReadFileText(PathOf("h.wdh"));
    bytes[10] = bytes[11] = 0;
    WriteFile(PathOf("h.wdh"), bytes);
    EXPECT_EXIT(ReadErrorInChild(PathOf("h.wdh")), ::testing::ExitedWithCode(0),
                OneLine("Corrupt Database Header", "Could Not Repair"));
    EXPECT_EQ(ReadFileText(PathOf("h.wdh")), bytes);
}

// A header whose record length or header length disagrees with its fields gives no record
// count: the read error is not repaired and the file keeps every byte.
struct CHeaderDamage {
    const char* pszName;
    size_t nOffset;
    std::string bytes;
};

void PrintTo(const CHeaderDamage& damage, std::ostream* os) {
    *os << damage.pszName;
}

class HeaderDisagreementTest : public DatabaseErrorHookTest,
                               public ::testing::WithParamInterface<CHeaderDamage> {};

TEST_P(HeaderDisagreementTest, AReadErrorWritesNothing) {
    MakeHistory(5, 7);
    std::string bytes = ReadFileText(PathOf("h.wdh"));
    bytes.replace(GetParam().nOffset, GetParam().bytes.size(), GetParam().bytes);
    WriteFile(PathOf("h.wdh"), bytes);
    EXPECT_EXIT(ReadErrorInChild(PathOf("h.wdh")), ::testing::ExitedWithCode(0),
                OneLine("Corrupt Database Header", "Could Not Repair"));
    EXPECT_EQ(ReadFileText(PathOf("h.wdh")), bytes);
}

// The history table: records of 193 bytes, a header of 193 bytes.
INSTANTIATE_TEST_SUITE_P(Damages, HeaderDisagreementTest,
                         ::testing::Values(CHeaderDamage{"RecordLength300", 10, "\x2c\x01"},
                                           CHeaderDamage{"HeaderLength32More", 8, "\xe1\x00"},
                                           CHeaderDamage{"NoTerminator", 32 + 5 * 32, " "}),
                         [](const auto& test) { return std::string(test.param.pszName); });

// A table with one memo whose memo file keeps a writer's signature in its reserved bytes, as
// other xBase writers do; the reserved bytes fall where a table header holds its lengths.
class MemoDamageTest : public DatabaseErrorHookTest {
protected:
    void SetUp() override {
        DatabaseErrorHookTest::SetUp();
        Code4 c4;
        ASSERT_EQ(c4.init(), 0);
        c4.accessMode = XB_ACCESS_EXCLUSIVE;
        Data4* d4 = d4create(&c4, PathOf("m.wdb").c_str(), kMemoFields);
        ASSERT_NE(d4, nullptr);
        ASSERT_EQ(d4appendStart(d4, 0), 0);
        d4field(d4, "userinfo")->assign("text");
        ASSERT_EQ(d4append(d4), 0);
        ASSERT_EQ(code4initUndo(&c4), 0);
        std::string memo = ReadFileText(PathOf("m.wdm"));
        // Where a table header keeps its lengths: a header of 1 byte and records of 1 byte, so
        // that a count taken from them differs from what the bytes before them would say.
        memo.replace(8, 8, std::string("\x01\x00\x01\x00SIGN", 8));
        WriteFile(PathOf("m.wdm"), memo);
    }
    // Damages the file's bytes at offset.
    void Damage(const std::string& name, size_t offset, const std::string& bytes) {
        std::string file = ReadFileText(PathOf(name));
        file.replace(offset, bytes.size(), bytes);
        WriteFile(PathOf(name), file);
    }
    // Reads the first record's memo in the child.
    void ReadMemoInChild() {
        PrintLogLinesAtExit();
        Code4 c4;
        c4.init();
        Data4* d4 = d4open(&c4, PathOf("m.wdb").c_str());
        if (d4 && d4top(d4) == 0)
            f4memoStr(d4field(d4, "userinfo"));
    }

public:
    // Header of 97 bytes (two fields), then the deletion flag and the e-mail's 100 characters.
    static constexpr size_t kMemoPointer = 97 + 1 + 100;
};

// A memo out of the memo file's reach: the line names the memo file and the record that
// points at it, and neither file is written.
struct CMemoDamage {
    const char* pszName;
    const char* pszFile;
    size_t nOffset;
    std::string bytes;
};

void PrintTo(const CMemoDamage& damage, std::ostream* os) {
    *os << damage.pszName;
}

class MemoPastTheEndTest : public MemoDamageTest,
                           public ::testing::WithParamInterface<CMemoDamage> {};

TEST_P(MemoPastTheEndTest, NamesTheFileAndTheRecordAndWritesNothing) {
    Damage(GetParam().pszFile, GetParam().nOffset, GetParam().bytes);
    const std::string table = ReadFileText(PathOf("m.wdb"));
    const std::string memo = ReadFileText(PathOf("m.wdm"));
    EXPECT_EXIT(
        ReadMemoInChild(), ::testing::ExitedWithCode(0),
        Escaped("lines:\nDatabase Error: Corrupt Memo - " + PathOf("m.wdm") + " (Record 1)\n") +
            "$");
    EXPECT_EQ(ReadFileText(PathOf("m.wdm")), memo);
    EXPECT_EQ(ReadFileText(PathOf("m.wdb")), table);
}

INSTANTIATE_TEST_SUITE_P(Damages, MemoPastTheEndTest,
                         ::testing::Values(CMemoDamage{"LengthPastTheEnd", "m.wdm", 512 + 4,
                                                       std::string("\x40", 1)},
                                           CMemoDamage{"PointerPastTheEnd", "m.wdb",
                                                       MemoDamageTest::kMemoPointer, "        99"}),
                         [](const auto& test) { return std::string(test.param.pszName); });

TEST_F(MemoDamageTest, AReadErrorOfTheMemoFileItselfIsNotRepaired) {
    const std::string memo = ReadFileText(PathOf("m.wdm"));
    EXPECT_EXIT(ReadErrorInChild(PathOf("m.wdm")), ::testing::ExitedWithCode(0),
                OneLine("Corrupt Database Header", "Could Not Repair"));
    EXPECT_EQ(ReadFileText(PathOf("m.wdm")), memo);
}

TEST_F(DatabaseErrorHookTest, AReadErrorDuringTheRepairIsLoggedOnceAsNotRepaired) {
    WriteFile(PathOf("short.wdh"), std::string(10, '\x03'));  // shorter than a header
    EXPECT_EXIT(ReadErrorInChild(PathOf("short.wdh")), ::testing::ExitedWithCode(0),
                OneLine("Corrupt Database Header", "Could Not Repair"));
}

TEST_F(DatabaseErrorHookTest, ATableHeldExclusivelyElsewhereIsAnAccessIssue) {
    MakeHistory(1, 1);
    EXPECT_EXIT(
        {
            PrintLogLinesAtExit();
            Code4 c4;
            c4.init();
            c4.accessMode = XB_ACCESS_EXCLUSIVE;
            Data4* holder = d4open(&c4, PathOf("h.wdh").c_str());
            c4.accessMode = XB_ACCESS_SHARED;
            if (holder)
                d4open(&c4, PathOf("h.wdh").c_str());
        },
        ::testing::ExitedWithCode(0),
        OneLine("Read/Write Access Issue or Locked by Another Program", ""));
}

TEST_F(DatabaseErrorHookTest, AFailingWriteIsAWriteError) {
    MakeHistory(1, 1);
    EXPECT_EXIT(
        {
            PrintLogLinesAtExit();
            static XbFileOps failing = xbPosixFileOps();
            failing.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
                errno = ENOSPC;
                return -1;
            };
            Code4 c4;
            c4.init();
            Data4* d4 = d4open(&c4, PathOf("h.wdh").c_str());
            xbSetFileOps(&failing);
            if (d4 && d4appendStart(d4, 0) == 0)
                d4append(d4);
        },
        ::testing::ExitedWithCode(0),
        OneLine("Write Error", "Ensure Database is not Read Only or Disk Full"));
    EXPECT_EQ(HeaderCount(ReadFileText(PathOf("h.wdh"))), 1u);
}

TEST_F(DatabaseErrorHookTest, AMissingTableNamesItsPath) {
    const std::string path = PathOf("presendo.wdb");
    EXPECT_EXIT(ScanInChild(path), ::testing::ExitedWithCode(0),
                OneLine("File Find Error Opening File (-64)", path));
}

TEST_F(DatabaseErrorHookTest, CreatingOverAnExistingTableChangesNothing) {
    MakeHistory(2, 2);
    const std::string before = ReadFileText(PathOf("h.wdh"));
    EXPECT_EXIT(
        {
            PrintLogLinesAtExit();
            Code4 c4;
            c4.init();
            c4.accessMode = XB_ACCESS_EXCLUSIVE;
            d4create(&c4, PathOf("h.wdh").c_str(), CHistoryRecord::Layout().data());
        },
        ::testing::ExitedWithCode(0), OneLine("Creating File (-20)", PathOf("h.wdh")));
    EXPECT_EQ(ReadFileText(PathOf("h.wdh")), before);
}

TEST_F(DatabaseErrorHookTest, WithTheSwitchOnOrWithoutAContextNothingIsLoggedAndTheProcessGoesOn) {
    while (!PopLogLine().empty()) {
    }
    Code4 c4;
    ASSERT_EQ(c4.init(), 0);
    c4.errOff = 1;
    DatabaseErrorHook(&c4, XB_ERR_FILE_FIND, 0, "x", nullptr, nullptr);
    DatabaseErrorHook(&c4, XB_ERR_READ, 0, PathOf("h.wdh").c_str(), nullptr, nullptr);
    DatabaseErrorHook(nullptr, XB_ERR_WRITE, 0, nullptr, nullptr, nullptr);
    // Through the engine as well: the switch keeps the error from the hook.
    EXPECT_EQ(d4open(&c4, PathOf("missing.wdb").c_str()), nullptr);
    EXPECT_EQ(c4.errorCode, XB_ERR_FILE_FIND);
    EXPECT_EQ(d4top(nullptr), XB_ERR_NULL_HANDLE);
    EXPECT_EQ(PopLogLine(), "");
    EXPECT_EQ(g_bHeaderRepairActive, 0);
}

}  // namespace
