// The table and memo files the engine writes, checked byte for byte against the format.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "XbaseTestUtil.h"
#include "xbase/Code4.h"

namespace xbtest {
namespace {

// One field descriptor as the expected header writes it: the name, the type letter and the width
// in characters.
struct ExpectedField {
    const char* name;
    char type;
    int width;
};

// The widths add up to 279, and with the one-byte deletion flag a user record is 280 bytes.
const ExpectedField kUserLayout[] = {
    {"EMAIL", 'C', 100},   {"FNAME", 'C', 20},   {"LNAME", 'C', 20},    {"PASSWORD", 'N', 8},
    {"DEPTID", 'N', 10},   {"STATUS", 'L', 1},   {"MESSAGE", 'C', 80},  {"DATETIME", 'N', 10},
    {"SETTINGS", 'N', 10}, {"INFOVER", 'N', 10}, {"USERINFO", 'M', 10},
};
// The widths add up to 192, so a history record is 193 bytes with the deletion flag.
const ExpectedField kHistoryLayout[] = {
    {"EMAIL", 'C', 100},   {"STATUS", 'L', 1}, {"MESSAGE", 'C', 80},
    {"DATETIME", 'N', 10}, {"CHANGE", 'C', 1},
};

// Writes the low bytes bytes of v at at, least significant first; b must already reach at + bytes.
// For example, 385 with bytes 2 writes 0x81 then 0x01.
void PutLe(std::string& b, size_t at, uint32_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i)
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The header a FoxPro 2.5 table of these fields has, written out from the format's rules.
template <size_t N>
std::string ExpectedHeader(const ExpectedField (&fields)[N], uint8_t version, uint32_t count) {
    // A 32-byte table header, one 32-byte descriptor per field and one terminator byte: 32 + 32 *
    // 11 + 1 = 385 for the user table, and 193 for the 5 history fields.
    const size_t headerLength = 32 + 32 * N + 1;
    std::string b(headerLength, '\0');
    b[0] = static_cast<char>(version);
    // The date bytes come from today's local date (year modulo 100, month 1 to 12, day), so they
    // match a file the engine created on the same local day.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    b[1] = static_cast<char>(local.tm_year % 100);
    b[2] = static_cast<char>(local.tm_mon + 1);
    b[3] = static_cast<char>(local.tm_mday);
    // The record count goes in bytes 4 to 7 and the header length in bytes 8 and 9.
    PutLe(b, 4, count, 4);
    PutLe(b, 8, static_cast<uint32_t>(headerLength), 2);
    // Field offsets start at 1 because byte 0 of each record is the deletion flag; each descriptor
    // holds the name at 0, the type at 11, the offset at 12 to 15 and the width at 16.
    uint32_t offset = 1;
    for (size_t i = 0; i < N; ++i) {
        const size_t at = 32 + 32 * i;
        // The name is copied without a terminator; the rest of its area stays zero from the
        // string's construction.
        b.replace(at, std::string(fields[i].name).size(), fields[i].name);
        b[at + 11] = fields[i].type;
        PutLe(b, at + 12, offset, 4);
        b[at + 16] = static_cast<char>(fields[i].width);
        offset += static_cast<uint32_t>(fields[i].width);
    }
    // Bytes 10 and 11 hold the record width, which is the final offset: the field widths plus the
    // flag byte.
    PutLe(b, 10, offset, 2);
    b[29] = 0x03;
    // The 0x0D byte ends the descriptor array.
    b[32 + 32 * N] = 0x0D;
    return b;
}

// Stores text the way a character field does: cut to width and blank-padded.
std::string Padded(const std::string& text, size_t width) {
    std::string out = text.substr(0, width);
    out.resize(width, ' ');
    return out;
}
// The text must fit the width, since width - text.size() is unsigned.
std::string RightAligned(const std::string& text, size_t width) {
    return std::string(width - text.size(), ' ') + text;
}

// One history record as the file holds it.
std::string HistoryRecord(char flag, const std::string& email, char status,
                          const std::string& message, long datetime, const std::string& change) {
    // The deletion flag, then the fields in kHistoryLayout order; change is cut to its single
    // character.
    return std::string(1, flag) + Padded(email, 100) + status + Padded(message, 80) +
           RightAligned(std::to_string(datetime), 10) + Padded(change, 1);
}

class TableFileTest : public CXbaseTest {
protected:
    // Returns nullptr on failure, after a non-fatal check, so callers still assert on the result.
    Data4* OpenHistory() {
        Data4* d4 = d4open(&m_c4, PathOf("presendo.wdh").c_str());
        EXPECT_NE(d4, nullptr);
        return d4;
    }
    // Blanks a new record, fills all five history fields and appends it, failing the test at the
    // first step that does not return 0.
    void AppendHistory(Data4* d4, const std::string& email, const char* status,
                       const std::string& message, long datetime, const std::string& change) {
        ASSERT_EQ(d4appendStart(d4, 0), 0);
        ASSERT_EQ(d4blank(d4), 0);
        d4field(d4, "email")->assign(email);
        d4field(d4, "status")->assign(status);
        d4field(d4, "message")->assign(message);
        d4field(d4, "datetime")->assignLong(datetime);
        d4field(d4, "change")->assign(change);
        ASSERT_EQ(d4append(d4), 0);
    }
};

// The user table's version byte is 0xF5, and the file ends with the 0x1A end-of-file byte right
// after the header. Its memo file is one 512-byte header block.
TEST_F(TableFileTest, UserTableHeaderAndMemoFileAreFoxProBytes) {
    CreateTable(PathOf("presendo.wdb"), kUserFields);
    const std::string header = ExpectedHeader(kUserLayout, 0xF5, 0);
    EXPECT_EQ(header.size(), 385u);
    EXPECT_EQ(Le16(header, 10), 280u);
    EXPECT_EQ(ReadFileText(PathOf("presendo.wdb")), header + "\x1A");

    std::string memo(512, '\0');
    // The next free block is 1 because block 0 is the header itself.
    memo[3] = 1;     // next free block 1, big-endian
    memo[6] = 0x02;  // block size 512, big-endian
    EXPECT_EQ(ReadFileText(PathOf("presendo.wdm")), memo);

    Data4* d4 = d4open(&m_c4, PathOf("presendo.wdb").c_str());
    ASSERT_NE(d4, nullptr);
    EXPECT_EQ(d4recWidth(d4), 280);
    EXPECT_EQ(d4recCount(d4), 0);
    EXPECT_EQ(d4close(d4), 0);
    EXPECT_TRUE(Reported().empty());
}

// The history table's version byte is 0x03, and neither memo file name exists.
TEST_F(TableFileTest, HistoryTableHasNoMemoFile) {
    CreateTable(PathOf("presendo.wdh"), kHistoryFields);
    const std::string header = ExpectedHeader(kHistoryLayout, 0x03, 0);
    EXPECT_EQ(header.size(), 193u);
    EXPECT_EQ(Le16(header, 10), 193u);
    EXPECT_EQ(ReadFileText(PathOf("presendo.wdh")), header + "\x1A");
    EXPECT_FALSE(FileExists(PathOf("presendo.wdm")));
    EXPECT_FALSE(FileExists(PathOf("presendo.fpt")));
}

// Keeps the permission, setuid, setgid and sticky bits of the mode, dropping the file type.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The tables hold the password digests: whatever the creator's umask lets through, only the
// owner may read or write a new table and its memo file. A read grant an operator gave later
// stays through a pack, which rebuilds the table under another name.
TEST_F(TableFileTest, NewTablesAndMemoFilesAreOwnerOnlyAndAPackKeepsAReadGrant) {
    // With the umask at 0 the creator allows everything, so a 0600 result comes from the engine
    // itself; the old umask is restored straight after.
    const mode_t oldMask = umask(0);
    CreateTable(PathOf("presendo.wdb"), kUserFields);
    CreateTable(PathOf("presendo.wdh"), kHistoryFields);
    umask(oldMask);
    for (const char* name : {"presendo.wdb", "presendo.wdm", "presendo.wdh"}) {
        EXPECT_EQ(ModeOf(PathOf(name)), 0600u) << name;
    }

    // Grants read to group and others, which the pack's rebuilt table must keep.
    ASSERT_EQ(chmod(PathOf("presendo.wdh").c_str(), 0644), 0);
    Data4* d4 = OpenHistory();
    ASSERT_NE(d4, nullptr);
    AppendHistory(d4, "a@example.com", "T", "in", 100, "");
    AppendHistory(d4, "b@example.com", "F", "out", 200, "");
    // The pack runs under a table lock, after record 1 is marked deleted, and leaves one record.
    ASSERT_EQ(d4lockAll(d4), 0);
    ASSERT_EQ(d4top(d4), 0);
    ASSERT_EQ(d4delete(d4), 0);
    ASSERT_EQ(d4pack(d4), 0);
    ASSERT_EQ(d4unlock(d4), 0);
    EXPECT_EQ(d4recCount(d4), 1);
    EXPECT_EQ(d4close(d4), 0);
    EXPECT_EQ(ModeOf(PathOf("presendo.wdh")), 0644u);
    EXPECT_TRUE(Reported().empty());
}

// A group other than this process's own that it may give a file: any one for root, else one of
// its supplementary groups; nullopt when it has none.
std::optional<gid_t> AnotherGroup() {
    // Root may give any group, so group 1 is picked when its own group is 0, and group 0
    // otherwise.
    if (geteuid() == 0)
        return getegid() == 0 ? 1 : 0;
    // The first getgroups call returns only the count; the second fills the list, and a failure in
    // either yields an empty list.
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    groups.resize(static_cast<size_t>(
        std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    for (const gid_t gid : groups) {
        if (gid != getegid())
            return gid;
    }
    return std::nullopt;
}

gid_t GroupOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_gid;
}

// The pack writes the table and the memo file anew: they keep the group and the mode that an
// operator gave them, whatever the umask of the process that packs.
TEST_F(TableFileTest, APackKeepsTheGroupAndModeOfTheTableAndItsMemoFileUnderAStrictUmask) {
    CreateTable(PathOf("presendo.wdb"), kUserFields);
    const std::optional<gid_t> group = AnotherGroup();
    for (const char* name : {"presendo.wdb", "presendo.wdm"}) {
        // Both files get mode 0640 and, when one is available, another group before the pack.
        ASSERT_EQ(chmod(PathOf(name).c_str(), 0640), 0);
        if (group) {
            // An owner of -1 leaves the owner unchanged and sets only the group.
            ASSERT_EQ(chown(PathOf(name).c_str(), static_cast<uid_t>(-1), *group), 0) << name;
        }
    }
    Data4* d4 = d4open(&m_c4, PathOf("presendo.wdb").c_str());
    ASSERT_NE(d4, nullptr);
    AppendUser(d4, "a@example.com", 1, MemoText(700, 1));
    AppendUser(d4, "b@example.com", 2, MemoText(900, 2));
    ASSERT_EQ(d4lockAll(d4), 0);
    ASSERT_EQ(d4top(d4), 0);
    ASSERT_EQ(d4delete(d4), 0);
    // Umask 077 would strip the group bits from any newly created file, so 0640 afterwards shows
    // that the pack carries the old mode over; the umask is restored after the pack.
    const mode_t oldMask = umask(077);
    EXPECT_EQ(d4pack(d4), 0);
    umask(oldMask);
    EXPECT_EQ(d4recCount(d4), 1);
    EXPECT_EQ(d4close(d4), 0);
    EXPECT_TRUE(Reported().empty());
    for (const char* name : {"presendo.wdb", "presendo.wdm"}) {
        EXPECT_EQ(ModeOf(PathOf(name)), 0640u) << name;
        if (group) {
            EXPECT_EQ(GroupOf(PathOf(name)), *group) << name;
        }
    }
    // The skip comes after all the checks, so the mode result still counts.
    if (!group)
        GTEST_SKIP() << "the mode is kept; the group is not checked: this account has no "
                        "second group to give the files";
}

TEST_F(TableFileTest, AppendsChangesDeletesAndPacksByteForByte) {
    CreateTable(PathOf("presendo.wdh"), kHistoryFields);
    Data4* d4 = OpenHistory();
    ASSERT_NE(d4, nullptr);
    AppendHistory(d4, "ann@example.com", "T", "In the office", 1000, "");
    // The 90-character message is stored as its first 80 characters, and the "CX" change is stored
    // as "C".
    AppendHistory(d4, "bob@example.com", "F", std::string(90, 'm'), 2000, "R");
    AppendHistory(d4, "cy@example.com", "T", "Lunch", 3000, "CX");
    const std::string rec1 = HistoryRecord(' ', "ann@example.com", 'T', "In the office", 1000, "");
    const std::string rec2 =
        HistoryRecord(' ', "bob@example.com", 'F', std::string(80, 'm'), 2000, "R");
    const std::string rec3 = HistoryRecord(' ', "cy@example.com", 'T', "Lunch", 3000, "C");
    EXPECT_EQ(ReadFileText(PathOf("presendo.wdh")),
              ExpectedHeader(kHistoryLayout, 0x03, 3) + rec1 + rec2 + rec3 + "\x1A");

    // A locked change rewrites the record in place when the table moves on.
    ASSERT_EQ(d4top(d4), 0);
    ASSERT_EQ(d4skip(d4, 1), 0);
    ASSERT_EQ(d4lock(d4, d4recNo(d4)), 0);
    // Rereads record 2 under its lock before changing it.
    ASSERT_EQ(d4refreshRecord(d4), 0);
    // -25 is stored right-aligned in 10 characters, and the change reaches the file only with the
    // skip that follows.
    d4field(d4, "datetime")->assignLong(-25);
    ASSERT_EQ(d4skip(d4, 1), 0);
    const std::string rec2b =
        HistoryRecord(' ', "bob@example.com", 'F', std::string(80, 'm'), -25, "R");
    EXPECT_EQ(ReadFileText(PathOf("presendo.wdh")),
              ExpectedHeader(kHistoryLayout, 0x03, 3) + rec1 + rec2b + rec3 + "\x1A");

    // Deleting marks the flag; packing removes the record and rewrites the count.
    ASSERT_EQ(d4lockAll(d4), 0);
    ASSERT_EQ(d4top(d4), 0);
    ASSERT_EQ(d4delete(d4), 0);
    ASSERT_EQ(d4skip(d4, 1), 0);
    // Deleting only turns record 1's flag byte into '*', written by the following skip; the record
    // count stays 3.
    EXPECT_EQ(ReadFileText(PathOf("presendo.wdh")), ExpectedHeader(kHistoryLayout, 0x03, 3) + "*" +
                                                        rec1.substr(1) + rec2b + rec3 + "\x1A");
    ASSERT_EQ(d4pack(d4), 0);
    ASSERT_EQ(d4unlock(d4), 0);
    EXPECT_EQ(ReadFileText(PathOf("presendo.wdh")),
              ExpectedHeader(kHistoryLayout, 0x03, 2) + rec2b + rec3 + "\x1A");
    // No file with the .pack suffix is left beside the table after the pack.
    EXPECT_FALSE(FileExists(PathOf("presendo.wdh.pack")));

    // Packing away every record leaves the header and the end-of-file byte.
    ASSERT_EQ(d4lockAll(d4), 0);
    // Marks every record deleted under the table lock before packing.
    for (int rc = d4top(d4); rc == 0; rc = d4skip(d4, 1))
        ASSERT_EQ(d4delete(d4), 0);
    ASSERT_EQ(d4pack(d4), 0);
    EXPECT_EQ(d4recCount(d4), 0);
    EXPECT_EQ(d4top(d4), XB_EOF);
    ASSERT_EQ(d4close(d4), 0);
    EXPECT_EQ(ReadFileText(PathOf("presendo.wdh")),
              ExpectedHeader(kHistoryLayout, 0x03, 0) + "\x1A");
    EXPECT_TRUE(Reported().empty());
}

// A user record holds one assigned memo. The memo field keeps its block number right-aligned, "1"
// in 10 characters, and every field not assigned is blank.
TEST_F(TableFileTest, UserRecordWithMemoPointer) {
    CreateTable(PathOf("presendo.wdb"), kUserFields);
    Data4* d4 = d4open(&m_c4, PathOf("presendo.wdb").c_str());
    ASSERT_NE(d4, nullptr);
    ASSERT_EQ(d4appendStart(d4, 0), 0);
    ASSERT_EQ(d4blank(d4), 0);
    d4field(d4, "email")->assign("ann@example.com");
    d4field(d4, "password")->assignLong(12345678);
    d4field(d4, "status")->assign("F");
    d4field(d4, "userinfo")->assign("hello");
    ASSERT_EQ(d4append(d4), 0);
    ASSERT_EQ(d4close(d4), 0);

    // The parts, in order: flag, email, fname and lname (40), password, deptid, status, message,
    // datetime, settings and infover (30), userinfo.
    const std::string record = " " + Padded("ann@example.com", 100) + std::string(40, ' ') +
                               "12345678" + std::string(10, ' ') + "F" + std::string(80, ' ') +
                               std::string(30, ' ') + RightAligned("1", 10);
    ASSERT_EQ(record.size(), 280u);
    EXPECT_EQ(ReadFileText(PathOf("presendo.wdb")),
              ExpectedHeader(kUserLayout, 0xF5, 1) + record + "\x1A");
    // Two 512-byte blocks: the header, now pointing at free block 2, and block 1, holding the
    // text.
    std::string memo(1024, '\0');
    memo[3] = 2;  // next free block
    memo[6] = 0x02;
    // Block 1 begins with a 4-byte big-endian type and a 4-byte big-endian length; the text starts
    // at byte 520, and the rest of the block is zero.
    memo[512 + 3] = 1;  // type text
    memo[512 + 7] = 5;  // length
    memo.replace(520, 5, "hello");
    EXPECT_EQ(ReadFileText(PathOf("presendo.wdm")), memo);
}

}  // namespace
}  // namespace xbtest
