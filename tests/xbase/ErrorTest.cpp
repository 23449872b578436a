// Engine errors: their codes and texts, the path they name, damaged files, failing writes, and
// the error-output switch.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "XbaseTestUtil.h"
#include "support/EngineChild.h"
#include "xbase/Code4.h"

namespace xbtest {
namespace {

class ErrorTest : public CXbaseTest {
protected:
    // Checks that exactly one error reached the hook since the last Reported().clear(), that it
    // carries the given code and names the given path, and that the context recorded the same
    // code; callers clear the list first. The ASSERT on the count returns only from this helper,
    // so the caller goes on after a count mismatch.
    void ExpectOneError(int code, const std::string& path) {
        ASSERT_EQ(Reported().size(), 1u) << "expected error " << code;
        EXPECT_EQ(Reported()[0].code, code);
        EXPECT_EQ(Reported()[0].path, path);
        EXPECT_EQ(m_c4.errorCode, code);
    }
    // A history table with n records, closed.
    void MakeHistory(int n) {
        // Each record gets datetime set to its own number, 1 to n, so later reads can check order
        // and count.
        CreateTable(PathOf("h.wdh"), kHistoryFields);
        Data4* d4 = d4open(&m_c4, PathOf("h.wdh").c_str());
        ASSERT_NE(d4, nullptr);
        for (int i = 1; i <= n; ++i) {
            ASSERT_EQ(d4appendStart(d4, 0), 0);
            ASSERT_EQ(d4blank(d4), 0);
            d4field(d4, "datetime")->assignLong(i);
            ASSERT_EQ(d4append(d4), 0);
        }
        ASSERT_EQ(d4close(d4), 0);
    }
    // Writes the record count into bytes 4 to 7 of the file, least significant byte first: a count
    // of 7 becomes 07 00 00 00.
    void SetHeaderCount(const std::string& path, uint32_t count) {
        std::string bytes = ReadFileText(path);
        for (size_t i = 0; i < 4; ++i)
            bytes[4 + i] = static_cast<char>((count >> (8 * i)) & 0xFF);
        WriteFile(path, bytes);
    }
};

TEST(ErrorText, DescriptionsOfTheCodes) {
    const std::pair<int, const char*> cases[] = {
        {-10, "Closing File"},
        {-20, "Creating File"},
        {-50, "Locking File"},
        {-60, "Opening File"},
        {-61, "Permission Error Opening File"},
        {-63, "File Handle Count Overflow Error Opening File"},
        {-64, "File Find Error Opening File"},
        {-70, "Reading File"},
        {-110, "Unlocking File"},
        {-120, "Writing File"},
        {-200, "File is not a Data File"},
        {-205, "Table Header Disagrees With Its Fields"},
        {-920, "Out of Memory"},
        {0, "Invalid or Unknown Error Code"},
        {-1, "Invalid or Unknown Error Code"},
        {-999, "Invalid or Unknown Error Code"},
    };
    // Codes outside the known list, including 0 and -1, all fall back to the same text.
    for (const auto& [code, text] : cases)
        EXPECT_STREQ(error4text(code), text) << code;
}

TEST_F(ErrorTest, MissingFilesAreFileFindErrorsNamingThePath) {
    // A missing file and a file in a missing folder both give the file-find error, and the error
    // names the path exactly as it was passed.
    const std::string missing[] = {PathOf("presendo.wdb"), PathOf("nofolder/presendo.wdb")};
    for (const std::string& path : missing) {
        // Both the hook list and the context's code are reset each time, since ExpectOneError
        // checks an exact count and the recorded code.
        Reported().clear();
        m_c4.errorCode = 0;
        EXPECT_EQ(d4open(&m_c4, path.c_str()), nullptr);
        ExpectOneError(XB_ERR_FILE_FIND, path);
    }
}

TEST_F(ErrorTest, AMissingMemoFileIsAFileFindErrorOfTheMemoFile) {
    CreateTable(PathOf("presendo.wdb"), kUserFields);
    ASSERT_EQ(::unlink(PathOf("presendo.wdm").c_str()), 0);
    EXPECT_EQ(d4open(&m_c4, PathOf("presendo.wdb").c_str()), nullptr);
    // The table file is present, so the error names the memo file that the open could not find.
    ExpectOneError(XB_ERR_FILE_FIND, PathOf("presendo.wdm"));
}

TEST_F(ErrorTest, CreatingOverAnExistingFileChangesNothing) {
    CreateTable(PathOf("presendo.wdb"), kUserFields);
    const std::string table = ReadFileText(PathOf("presendo.wdb"));
    const std::string memo = ReadFileText(PathOf("presendo.wdm"));
    // Even with exclusive access, a create over an existing table fails and leaves the table and
    // memo bytes untouched.
    m_c4.accessMode = XB_ACCESS_EXCLUSIVE;
    EXPECT_EQ(d4create(&m_c4, PathOf("presendo.wdb").c_str(), kUserFields), nullptr);
    ExpectOneError(XB_ERR_CREATE, PathOf("presendo.wdb"));
    EXPECT_EQ(ReadFileText(PathOf("presendo.wdb")), table);
    EXPECT_EQ(ReadFileText(PathOf("presendo.wdm")), memo);

    // A memo file left without its table: the create fails and leaves no table behind.
    ASSERT_EQ(::unlink(PathOf("presendo.wdb").c_str()), 0);
    Reported().clear();
    m_c4.errorCode = 0;
    EXPECT_EQ(d4create(&m_c4, PathOf("presendo.wdb").c_str(), kUserFields), nullptr);
    // Only the memo file exists now, so the create error names it rather than the table path.
    ExpectOneError(XB_ERR_CREATE, PathOf("presendo.wdm"));
    EXPECT_FALSE(FileExists(PathOf("presendo.wdb")));
    EXPECT_EQ(ReadFileText(PathOf("presendo.wdm")), memo);
}

TEST_F(ErrorTest, BadFieldListsAreRefusedAtCreation) {
    // Each list ends with an entry whose name is null. The cases are a name starting with a digit,
    // an 11-character name, two names that differ only in case, the unknown type 'X', a width of
    // 255 and an empty list.
    const Field4info badName[] = {{"1abc", 'C', 10, 0}, {nullptr, 0, 0, 0}};
    const Field4info longName[] = {{"abcdefghijk", 'C', 10, 0}, {nullptr, 0, 0, 0}};
    const Field4info twice[] = {{"a", 'C', 10, 0}, {"A", 'N', 5, 0}, {nullptr, 0, 0, 0}};
    const Field4info badType[] = {{"a", 'X', 10, 0}, {nullptr, 0, 0, 0}};
    const Field4info wide[] = {{"a", 'C', 255, 0}, {nullptr, 0, 0, 0}};
    const Field4info none[] = {{nullptr, 0, 0, 0}};
    // Name problems, duplicates included, give XB_ERR_FIELD_NAME; bad types, widths and an empty
    // list give XB_ERR_CREATE.
    const std::pair<const Field4info*, int> cases[] = {
        {badName, XB_ERR_FIELD_NAME}, {longName, XB_ERR_FIELD_NAME}, {twice, XB_ERR_FIELD_NAME},
        {badType, XB_ERR_CREATE},     {wide, XB_ERR_CREATE},         {none, XB_ERR_CREATE},
    };
    for (const auto& [fields, code] : cases) {
        Reported().clear();
        m_c4.errorCode = 0;
        EXPECT_EQ(d4create(&m_c4, PathOf("t.dbf").c_str(), fields), nullptr);
        ExpectOneError(code, PathOf("t.dbf"));
        // A refused create leaves no file behind.
        EXPECT_FALSE(FileExists(PathOf("t.dbf")));
    }
}

// One way of damaging a valid history file, named for the test's name.
struct Damage {
    const char* name;
    size_t offset;  // kNoOffset: the file is replaced by `bytes`
    std::string bytes;
};
// The largest size_t, chosen because no real offset can equal it.
constexpr size_t kNoOffset = static_cast<size_t>(-1);

class NotADataFileTest : public ErrorTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(NotADataFileTest, OpeningItIsRefused) {
    MakeHistory(2);
    std::string bytes = ReadFileText(PathOf("h.wdh"));
    // With a real offset, replace swaps in bytes.size() bytes at that offset, so the file keeps
    // its length and only those bytes change.
    if (GetParam().offset == kNoOffset)
        bytes = GetParam().bytes;
    else
        bytes.replace(GetParam().offset, GetParam().bytes.size(), GetParam().bytes);
    WriteFile(PathOf("h.wdh"), bytes);
    Reported().clear();
    EXPECT_EQ(d4open(&m_c4, PathOf("h.wdh").c_str()), nullptr);
    ExpectOneError(XB_ERR_NOT_DATA, PathOf("h.wdh"));
}

// The lambda turns each case's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Damages, NotADataFileTest,
    ::testing::Values(Damage{"Empty", kNoOffset, ""},
                      Damage{"Text", kNoOffset, "name,email\nann,ann@example.com\n"},
                      Damage{"ShortPrefix", kNoOffset, std::string(31, '\x03')},
                      Damage{"OtherVersion", 0, "\x30"},
                      Damage{"HeaderLengthZero", 8, std::string(2, '\0')},
                      Damage{"HeaderLengthPastTheEnd", 8, "\xff\xff"},
                      Damage{"RecordLengthZero", 10, std::string(2, '\0')},
                      Damage{"RecordShorterThanFields", 10, "\x10\x00"},
                      Damage{"FieldWidthZero", 32 + 16, std::string(1, '\0')},
                      Damage{"NoFields", 32, "\x0d"}),
    [](const auto& test) { return std::string(test.param.name); });

// A header whose record length or header length disagrees with its fields would place the
// records where none are (a record served from the middle of two, an append over another):
// the open is refused with an error of its own, and the file stays as it was.
class HeaderDisagreesWithFieldsTest : public ErrorTest,
                                      public ::testing::WithParamInterface<Damage> {};

TEST_P(HeaderDisagreesWithFieldsTest, OpeningItIsRefused) {
    MakeHistory(2);
    std::string bytes = ReadFileText(PathOf("h.wdh"));
    // The whole file stays intact apart from the overwritten header bytes.
    bytes.replace(GetParam().offset, GetParam().bytes.size(), GetParam().bytes);
    WriteFile(PathOf("h.wdh"), bytes);
    Reported().clear();
    EXPECT_EQ(d4open(&m_c4, PathOf("h.wdh").c_str()), nullptr);
    ExpectOneError(XB_ERR_HEADER_FIELDS, PathOf("h.wdh"));
    // The refused open writes nothing: the file still holds the damaged bytes exactly.
    EXPECT_EQ(ReadFileText(PathOf("h.wdh")), bytes);
}

// The history table: five fields of 193 bytes with the deletion flag, a header of 193 bytes.
INSTANTIATE_TEST_SUITE_P(Damages, HeaderDisagreesWithFieldsTest,
                         ::testing::Values(Damage{"RecordLength300", 10, "\x2c\x01"},
                                           Damage{"RecordLengthOneMore", 10, "\xc2\x00"},
                                           Damage{"HeaderLength32More", 8, "\xe1\x00"},
                                           Damage{"HeaderLengthOneMore", 8, "\xc2\x00"},
                                           Damage{"NoTerminator", 32 + 5 * 32, " "}),
                         [](const auto& test) { return std::string(test.param.name); });

// The header promises 7 records but only 5 are on disk.
TEST_F(ErrorTest, AHeaderCountingMoreRecordsThanTheFileHoldsIsAReadError) {
    MakeHistory(5);
    SetHeaderCount(PathOf("h.wdh"), 7);
    Reported().clear();
    Data4* d4 = d4open(&m_c4, PathOf("h.wdh").c_str());
    ASSERT_NE(d4, nullptr);
    int rc = d4top(d4);
    long seen = 0;
    // The five real records come back in order, 1 to 5, before the sixth read fails.
    for (; rc == 0; rc = d4skip(d4, 1))
        EXPECT_EQ(f4long(d4field(d4, "datetime")), ++seen);
    EXPECT_EQ(seen, 5);
    // The walk ends with the read error instead of a normal end, and that error is reported once.
    EXPECT_EQ(rc, XB_ERR_READ);
    ExpectOneError(XB_ERR_READ, PathOf("h.wdh"));
}

TEST_F(ErrorTest, AppendingToATableWhoseHeaderCountsTooManyRecordsWritesNothing) {
    MakeHistory(5);
    SetHeaderCount(PathOf("h.wdh"), 7);
    const std::string before = ReadFileText(PathOf("h.wdh"));
    Reported().clear();
    Data4* d4 = d4open(&m_c4, PathOf("h.wdh").c_str());
    ASSERT_NE(d4, nullptr);
    ASSERT_EQ(d4appendStart(d4, 0), 0);
    // The append fails with the same read error and writes nothing, so the file is byte for byte
    // what it was.
    EXPECT_EQ(d4append(d4), XB_ERR_READ);
    ExpectOneError(XB_ERR_READ, PathOf("h.wdh"));
    EXPECT_EQ(ReadFileText(PathOf("h.wdh")), before);
}

TEST_F(ErrorTest, BytesAfterTheCountedRecordsAreNoRecordsAndTheNextAppendWritesOverThem) {
    MakeHistory(5);
    // The header counts only 3 of the 5 records that were written.
    SetHeaderCount(PathOf("h.wdh"), 3);  // as after a crash between record and count
    Data4* d4 = d4open(&m_c4, PathOf("h.wdh").c_str());
    ASSERT_NE(d4, nullptr);
    long seen = 0;
    for (int rc = d4top(d4); rc == 0; rc = d4skip(d4, 1))
        ++seen;
    // Records past the count are never visited.
    EXPECT_EQ(seen, 3);
    ASSERT_EQ(d4appendStart(d4, 0), 0);
    ASSERT_EQ(d4blank(d4), 0);
    d4field(d4, "datetime")->assignLong(99);
    ASSERT_EQ(d4append(d4), 0);
    // The new record is numbered 4, right after the counted ones, so it lands over the old fourth
    // record.
    EXPECT_EQ(d4recNo(d4), 4);
    ASSERT_EQ(d4close(d4), 0);
    const std::string bytes = ReadFileText(PathOf("h.wdh"));
    EXPECT_EQ(Le32(bytes, 4), 4u);
    // Header 193 plus three records gives the start of record 4; datetime fills its bytes 182 to
    // 191, right-aligned, as the tail check in the failed-append test also shows.
    EXPECT_EQ(bytes.substr(193 + 3 * 193 + 182, 10), "        99");
    // The end-of-file byte follows the new record at 193 + 4 * 193 = 965, even though bytes of the
    // old fifth record lie beyond it.
    EXPECT_EQ(bytes[193 + 4 * 193], '\x1A');
    EXPECT_TRUE(Reported().empty());
}

TEST_F(ErrorTest, FailingWritesAreWriteErrorsAndLeaveTheTableAsItWas) {
    MakeHistory(2);
    const std::string before = ReadFileText(PathOf("h.wdh"));
    Reported().clear();
    Data4* d4 = d4open(&m_c4, PathOf("h.wdh").c_str());
    ASSERT_NE(d4, nullptr);
    {
        CFileFaults faults;
        // Every write from the first one on is refused with ENOSPC, but only inside this block.
        CFileFaults::FailWritesAfter(0, ENOSPC);
        ASSERT_EQ(d4appendStart(d4, 0), 0);
        // The failed append reports a write error and leaves the file unchanged, as the comparison
        // with `before` checks.
        EXPECT_EQ(d4append(d4), XB_ERR_WRITE);
    }
    ExpectOneError(XB_ERR_WRITE, PathOf("h.wdh"));
    EXPECT_EQ(ReadFileText(PathOf("h.wdh")), before);

    // A change whose write fails when the table moves on.
    Reported().clear();
    m_c4.errorCode = 0;
    ASSERT_EQ(d4top(d4), 0);
    ASSERT_EQ(d4lock(d4, 1), 0);
    // The change is only buffered here; the refused write happens on the skip that follows.
    d4field(d4, "datetime")->assignLong(50);
    {
        CFileFaults faults;
        CFileFaults::FailWritesAfter(0, EROFS);
        EXPECT_EQ(d4skip(d4, 1), XB_ERR_WRITE);
    }
    ExpectOneError(XB_ERR_WRITE, PathOf("h.wdh"));
    // The unwritten change leaves no trace on disk.
    EXPECT_EQ(ReadFileText(PathOf("h.wdh")), before);
}

// An append that a full disk (or a refused write) stops half-way: the write error, and nothing
// after the counted records that a reader which reads up to the end-of-file byte (dbfread)
// takes for a record; the next append, with room again, goes where the failed one would have.
struct FailedAppend {
    const char* name;
    // With 0 the disk is already full after the first byte.
    long room;      // bytes the disk has left (FillDisk), < 0 for room enough
    int failAfter;  // writes that go through before the refused ones, < 0 for none refused
    int failing;    // how many are refused, < 0 for every later one
    // Set only for the last case, where the file is expected to end one byte short.
    bool bAsItWas;  // the file is byte for byte as before; else it lost only its end byte
};

void PrintTo(const FailedAppend& c, std::ostream* os) {
    *os << c.name;
}

class FailedAppendTest : public ErrorTest, public ::testing::WithParamInterface<FailedAppend> {};

TEST_P(FailedAppendTest, LeavesNoRecordAfterTheCountedOnes) {
    const FailedAppend& c = GetParam();
    MakeHistory(2);
    const std::string before = ReadFileText(PathOf("h.wdh"));
    // ReadInPlace reports the header count and the records it read; the two must agree both before
    // and after the failure.
    ASSERT_EQ(ReadInPlace(PathOf("h.wdh")), "counted 2 read 2\n");
    Reported().clear();
    Data4* d4 = d4open(&m_c4, PathOf("h.wdh").c_str());
    ASSERT_NE(d4, nullptr);
    {
        CFileFaults faults;
        // Room and refused writes can be combined, as the last case does.
        if (c.room >= 0)
            CFileFaults::FillDisk(c.room);
        if (c.failAfter >= 0)
            CFileFaults::FailWritesAfter(c.failAfter, ENOSPC, c.failing);
        ASSERT_EQ(d4appendStart(d4, 0), 0);
        ASSERT_EQ(d4blank(d4), 0);
        d4field(d4, "datetime")->assignLong(3);
        EXPECT_EQ(d4append(d4), XB_ERR_WRITE);
    }
    ExpectOneError(XB_ERR_WRITE, PathOf("h.wdh"));
    EXPECT_EQ(ReadInPlace(PathOf("h.wdh")), "counted 2 read 2\n");
    EXPECT_EQ(ReadFileText(PathOf("h.wdh")),
              c.bAsItWas ? before : before.substr(0, before.size() - 1));

    m_c4.errorCode = 0;
    ASSERT_EQ(d4appendStart(d4, 0), 0);
    ASSERT_EQ(d4blank(d4), 0);
    d4field(d4, "datetime")->assignLong(4);
    ASSERT_EQ(d4append(d4), 0);
    ASSERT_EQ(d4close(d4), 0);
    const std::string after = ReadFileText(PathOf("h.wdh"));
    EXPECT_EQ(ReadInPlace(PathOf("h.wdh")), "counted 3 read 3\n");
    // The retry adds exactly one record of 193 bytes. It takes the place the failed append would
    // have had, and its datetime 4 is followed by one blank byte and the end byte.
    ASSERT_EQ(after.size(), before.size() + 193);
    EXPECT_EQ(after.substr(after.size() - 12), "         4 \x1A");
}

// The room values 0, 100 and 192 stop the append at different points within the 193-byte record;
// CountRefused lets the first write through and refuses only the second.
INSTANTIATE_TEST_SUITE_P(
    Writes, FailedAppendTest,
    ::testing::Values(FailedAppend{"DiskFullAfterTheFlagByte", 0, -1, -1, true},
                      FailedAppend{"DiskFullWithinTheRecord", 100, -1, -1, true},
                      FailedAppend{"DiskFullAtTheEndOfFileByte", 192, -1, -1, true},
                      FailedAppend{"CountRefused", -1, 1, 1, true},
                      FailedAppend{"EveryWriteAfterAPartRefused", 100, 1, -1, false}),
    [](const auto& test) { return std::string(test.param.name); });

// The first of three records is marked deleted under a full lock before the pack.
TEST_F(ErrorTest, APackWhoseSyncFailsKeepsTheOldTable) {
    MakeHistory(3);
    Reported().clear();
    Data4* d4 = d4open(&m_c4, PathOf("h.wdh").c_str());
    ASSERT_NE(d4, nullptr);
    ASSERT_EQ(d4lockAll(d4), 0);
    ASSERT_EQ(d4top(d4), 0);
    ASSERT_EQ(d4delete(d4), 0);
    ASSERT_EQ(d4skip(d4, 1), 0);
    const std::string before = ReadFileText(PathOf("h.wdh"));
    {
        CFileFaults faults;
        CFileFaults::FailSync(true);
        EXPECT_EQ(d4pack(d4), XB_ERR_WRITE);
    }
    // The failing sync is on the pack file, so the error names it; the pack file is removed
    // afterwards and the table keeps its old bytes.
    ExpectOneError(XB_ERR_WRITE, PathOf("h.wdh.pack"));
    EXPECT_EQ(ReadFileText(PathOf("h.wdh")), before);
    EXPECT_FALSE(FileExists(PathOf("h.wdh.pack")));
}

TEST_F(ErrorTest, AFileSizeLimitIsAWriteError) {
    MakeHistory(1);
    code4initUndo(&m_c4);  // no engine threads across the fork
    const off_t size = static_cast<off_t>(ReadFileText(PathOf("h.wdh")).size());
    CEngineChild child([&](Code4& c4) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit leaves 1000 bytes. Each append grows the file by 193, so five appends (965
        // bytes) fit and the sixth crosses the limit, well within the 100 tries.
        struct rlimit limit = {static_cast<rlim_t>(size + 1000), static_cast<rlim_t>(size + 1000)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Reported().clear();
        Data4* d4 = d4open(&c4, PathOf("h.wdh").c_str());
        int rc = d4 ? 0 : -1;
        for (int i = 0; i < 100 && rc == 0; ++i) {
            rc = d4appendStart(d4, 0);
            if (rc == 0)
                rc = d4append(d4);
        }
        // The child reports through its exit value. It returns 0 only when the loop stopped on a
        // write error that was reported once and named the table.
        const bool ok = rc == XB_ERR_WRITE && Reported().size() == 1 &&
                        Reported()[0].code == XB_ERR_WRITE && Reported()[0].path == PathOf("h.wdh");
        return ok ? 0 : 1;
    });
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(ErrorTest, WithTheErrorSwitchOffNoErrorReachesTheHookButTheCodeIsRecorded) {
    // With errOff set, the hook gets nothing, yet errorCode is still recorded.
    m_c4.errOff = 1;
    EXPECT_EQ(d4open(&m_c4, PathOf("missing.wdb").c_str()), nullptr);
    EXPECT_TRUE(Reported().empty());
    EXPECT_EQ(m_c4.errorCode, XB_ERR_FILE_FIND);
}

// Each null-handle call still reaches the hook. The context's errorCode stays 0 because no call
// was given that context.
TEST_F(ErrorTest, NullHandlesReachTheHookWithoutAContext) {
    EXPECT_EQ(d4top(nullptr), XB_ERR_NULL_HANDLE);
    EXPECT_EQ(d4close(nullptr), XB_ERR_NULL_HANDLE);
    EXPECT_EQ(d4open(nullptr, "x"), nullptr);
    EXPECT_EQ(Reported().size(), 3u);
    EXPECT_EQ(m_c4.errorCode, 0);
}

TEST_F(ErrorTest, PlainFileAccessForTheHeaderRepair) {
    MakeHistory(5);
    Reported().clear();
    FILE4 file;
    ASSERT_EQ(file4open(&file, &m_c4, PathOf("h.wdh").c_str(), 1), 0);
    uint8_t header[32];
    ASSERT_EQ(file4readAll(&file, 0, header, sizeof header), 0);
    // Byte 4 is the low byte of the record count written by MakeHistory(5).
    EXPECT_EQ(header[4], 5);
    // The length is the 193-byte header, five records of 193 bytes and the one end byte, 1159 in
    // all.
    EXPECT_EQ(file4len(&file), 193 + 5 * 193 + 1);
    const uint8_t count[4] = {4, 0, 0, 0};
    // Lowering the count to 4 through plain file access is the kind of repair the header fix
    // needs; the closing check reads it back as 4.
    ASSERT_EQ(file4write(&file, 4, count, 4), 0);
    uint8_t big[64];
    // Only 10 bytes remain after this offset, so asking for 64 fails: file4readAll requires the
    // full count.
    EXPECT_EQ(file4readAll(&file, file4len(&file) - 10, big, sizeof big), XB_ERR_READ);
    EXPECT_EQ(file4close(&file), 0);
    EXPECT_EQ(Le32(ReadFileText(PathOf("h.wdh")), 4), 4u);
    ExpectOneError(XB_ERR_READ, PathOf("h.wdh"));

    Reported().clear();
    m_c4.errorCode = 0;
    FILE4 missing;
    // The plain open reports a missing file like d4open does, naming the path.
    EXPECT_EQ(file4open(&missing, &m_c4, PathOf("none").c_str(), 1), XB_ERR_FILE_FIND);
    ExpectOneError(XB_ERR_FILE_FIND, PathOf("none"));
}

}  // namespace
}  // namespace xbtest
