// Tests of the data layer's tables and full load: paths, the two layouts on disk, BuildDatabase,
// CreateHistoryTable, LoadAll of our own tables and of a table another xBase writer made, and
// memo texts of every size class.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "server/data/BoardText.h"
#include "server/data/PasswordDigest.h"
#include "support/FileText.h"
#include "tests/server/BoardFixture.h"

namespace {

// True when stat succeeds on the path, whatever kind of entry it names; a stat failure for any
// reason, not only a missing file, reads as absent.
bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Reads a little-endian 16-bit value from the bytes at and at + 1, the way the xBase header stores
// its header and record lengths; the caller must keep at + 1 inside the string.
unsigned U16(const std::string& bytes, size_t at) {
    return static_cast<unsigned char>(bytes[at]) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8);
}

// One expected field descriptor: the name as stored (upper case, unpadded), the type letter and
// the length byte.
struct FieldLayout {
    const char* name;
    char type;
    int len;
};

// Checks the table file's version byte, record length and field descriptors byte for byte.
void ExpectLayout(const std::string& path, unsigned char version, unsigned recordLen,
                  const std::vector<FieldLayout>& fields) {
    // Reads the file as raw bytes, so the NUL padding in names and the 0x0D terminator stay in the
    // string.
    const std::string bytes = ReadFileText(path);
    // The header is 32 bytes, then 32 per field, then one terminator byte. Checking the size first
    // keeps every later index inside the string.
    ASSERT_GE(bytes.size(), 32 + 32 * fields.size() + 1) << path;
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), version) << path;
    // Offset 10 holds the record length. For the user table that is 280: one deletion-flag byte
    // plus the field lengths 100+20+20+8+10+1+80+10+10+10+10 = 279.
    EXPECT_EQ(U16(bytes, 10), recordLen) << path;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string d = bytes.substr(32 + 32 * i, 32);
        // A stored name fills 11 bytes and is padded with NULs, so the expected name is built the
        // same way before the two are compared.
        std::string name(11, '\0');
        std::copy(fields[i].name, fields[i].name + std::strlen(fields[i].name), name.begin());
        EXPECT_EQ(d.substr(0, 11), name) << fields[i].name;
        // Byte 11 is the type letter and byte 16 the length. Byte 17, the decimal count, must be
        // zero for every field here, numeric ones included.
        EXPECT_EQ(d[11], fields[i].type) << fields[i].name;
        EXPECT_EQ(static_cast<unsigned char>(d[16]), fields[i].len) << fields[i].name;
        EXPECT_EQ(d[17], 0) << fields[i].name;
    }
    // The 0x0D header terminator must come right after the last descriptor.
    EXPECT_EQ(bytes[32 + 32 * fields.size()], '\x0D') << path;
}

class BoardDatabaseTest : public BoardFixture {};

}  // namespace

// SetDataPath only composes the two table paths from the folder. It makes nothing on disk, as the
// last check shows.
TEST_F(BoardDatabaseTest, SetDataPathJoinsTheFolderWithSlash) {
    CBoardDatabase db;
    EXPECT_EQ(db.m_strUserTable, "");
    EXPECT_EQ(db.m_strHistoryTable, "");
    db.SetDataPath("/srv/board");
    EXPECT_EQ(db.m_strUserTable, "/srv/board/presendo.wdb");
    EXPECT_EQ(db.m_strHistoryTable, "/srv/board/presendo.wdh");
    EXPECT_FALSE(FileExists("/srv/board/presendo.wdb"));
}

// A fresh object has lock enforcement on, engine errors not switched off, empty lists and no load
// time yet.
TEST_F(BoardDatabaseTest, ConstructionTurnsLockEnforcementOnAndLeavesListsEmpty) {
    const CBoardDatabase db;
    EXPECT_NE(db.lockEnforce, 0);
    EXPECT_EQ(db.errOff, 0);
    EXPECT_TRUE(db.m_Users.IsEmpty());
    EXPECT_TRUE(db.m_Departments.IsEmpty());
    EXPECT_EQ(db.m_tLastLoad, 0);
}

TEST_F(BoardDatabaseTest, BuildDatabaseCreatesBothLayouts) {
    Build();
    ASSERT_TRUE(FileExists(Path("presendo.wdb")));
    EXPECT_TRUE(FileExists(Path("presendo.wdm")));
    ASSERT_TRUE(FileExists(Path("presendo.wdh")));
    // The user table has a memo field and carries version byte 0xF5, and its 'M' field is 10 bytes
    // wide. The history table has no memo and carries 0x03.
    ExpectLayout(Path("presendo.wdb"), 0xF5, 280,
                 {{"EMAIL", 'C', 100},
                  {"FNAME", 'C', 20},
                  {"LNAME", 'C', 20},
                  {"PASSWORD", 'N', 8},
                  {"DEPTID", 'N', 10},
                  {"STATUS", 'L', 1},
                  {"MESSAGE", 'C', 80},
                  {"DATETIME", 'N', 10},
                  {"SETTINGS", 'N', 10},
                  {"INFOVER", 'N', 10},
                  {"USERINFO", 'M', 10}});
    // A history record is one flag byte plus 100+1+80+10+1, which gives 193.
    ExpectLayout(Path("presendo.wdh"), 0x03, 193,
                 {{"EMAIL", 'C', 100},
                  {"STATUS", 'L', 1},
                  {"MESSAGE", 'C', 80},
                  {"DATETIME", 'N', 10},
                  {"CHANGE", 'C', 1}});
    EXPECT_TRUE(ReadHistory().empty());
}

TEST_F(BoardDatabaseTest, BuildDatabaseAddsOneAdministratorWhoIsOut) {
    Build();
    // PASSWORD holds the digest, not the text, so the expected value is computed with the same
    // key.
    const int32_t digest = GetPasswordDigest(kDigestKey, "SECRET");
    const std::vector<TableRecord> users = ReadUsers();
    ASSERT_EQ(users.size(), 1u);
    const TableRecord& r = users[0];
    EXPECT_EQ(r["EMAIL"], Padded("admin@board.test", 100));
    EXPECT_EQ(r["FNAME"], Padded("Ada", 20));
    EXPECT_EQ(r["LNAME"], Padded("Admin", 20));
    EXPECT_EQ(r["PASSWORD"], Number(digest, 8));
    EXPECT_EQ(r["DEPTID"], Number(0, 10));
    // The logical field holds "F", which loads as status 0, so the administrator starts out.
    EXPECT_EQ(r["STATUS"], "F");
    EXPECT_EQ(r["MESSAGE"], Padded("", 80));
    EXPECT_EQ(r["DATETIME"], Number(kStartTime, 10));
    EXPECT_EQ(r["SETTINGS"], Number(1, 10));
    EXPECT_EQ(r["INFOVER"], Number(0, 10));
    EXPECT_EQ(r["USERINFO"], "");
    EXPECT_FALSE(r.deleted);

    // The loaded record agrees with the row: SETTINGS 1 reads back as USER_ADMINISTRATOR and the
    // status as 0.
    ASSERT_EQ(m_pDb->m_Users.GetCount(), 1u);
    const CUserInfo* admin = m_pDb->m_Users.FindByEmail("admin@board.test");
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(admin->GetSettings(), USER_ADMINISTRATOR);
    EXPECT_EQ(admin->GetStatus(), 0);
    EXPECT_EQ(admin->GetPassword(), digest);
}

TEST_F(BoardDatabaseTest, BuiltTableReadsWithAnotherXbaseReader) {
    Build();
    int status = 0;
    // The script prints each record as tab-separated NAME=value pairs on one line. A nonzero
    // status means it could not read the file.
    const std::string out = RunPython("dump_table.py", {Path("presendo.wdb")}, &status);
    ASSERT_EQ(status, 0) << out;
    const std::string digest = std::to_string(GetPasswordDigest(kDigestKey, "SECRET"));
    // An empty memo may have no block at all, which that reader gives as None.
    const std::string front =
        "EMAIL=admin@board.test\tFNAME=Ada\tLNAME=Admin\tPASSWORD=" + digest +
        "\tDEPTID=0\tSTATUS=False\tMESSAGE=\tDATETIME=" + std::to_string(kStartTime) +
        "\tSETTINGS=1\tINFOVER=0\tUSERINFO=";
    EXPECT_TRUE(out == front + "\n" || out == front + "None\n") << out;
    const std::string history = RunPython("dump_table.py", {Path("presendo.wdh")}, &status);
    ASSERT_EQ(status, 0) << history;
    // An empty history table prints nothing at all.
    EXPECT_EQ(history, "");
}

TEST_F(BoardDatabaseTest, BuildDatabaseKeepsAnExistingHistoryFile) {
    {
        std::ofstream out(Path("presendo.wdh"), std::ios::binary);
        // The content only has to differ from a table; the build must leave it byte for byte.
        out << "not a table at all";
    }
    Build();
    EXPECT_EQ(ReadFileText(Path("presendo.wdh")), "not a table at all");
    EXPECT_EQ(ReadUsers().size(), 1u);
}

TEST_F(BoardDatabaseTest, BuildDatabaseOverAnExistingUserTableIsAnEngineErrorAndChangesNothing) {
    Build();
    ASSERT_EQ(m_pDb->AddUser("second@x", "S", "X", "pw", 0, 0, 0), RESULT_SUCCESS);
    const std::string before = ReadFileText(Path("presendo.wdb"));
    const std::string memoBefore = ReadFileText(Path("presendo.wdm"));
    // Reopen empties memory, so the failed build can be checked for leaving the user list empty.
    Reopen();
    // BuildDatabase returns 1 on failure, here because the user table already exists. The error is
    // XB_ERR_CREATE on that file, and both the table and its memo keep every byte.
    EXPECT_EQ(m_pDb->BuildDatabase("other@x", "O", "X", "pw"), 1);
    const std::vector<EngineError> errors = TakeErrors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].code, XB_ERR_CREATE);
    EXPECT_EQ(errors[0].file, Path("presendo.wdb"));
    EXPECT_EQ(ReadFileText(Path("presendo.wdb")), before);
    EXPECT_EQ(ReadFileText(Path("presendo.wdm")), memoBefore);
    EXPECT_TRUE(m_pDb->m_Users.IsEmpty());
}

TEST_F(BoardDatabaseTest, BuildDatabaseWithTooLongEmailLeavesTheTableEmpty) {
    // 101 characters is one more than the 100-byte EMAIL field. The build returns 1 and adds no
    // user, yet the history table is still made.
    EXPECT_EQ(m_pDb->BuildDatabase(std::string(101, 'a'), "A", "B", "pw"), 1);
    EXPECT_TRUE(ReadUsers().empty());
    EXPECT_TRUE(m_pDb->m_Users.IsEmpty());
    EXPECT_TRUE(FileExists(Path("presendo.wdh")));
}

TEST_F(BoardDatabaseTest, CreateHistoryTableLeavesAnExistingFileAlone) {
    {
        std::ofstream out(Path("presendo.wdh"), std::ios::binary);
        out << "garbage";
    }
    // The file is made read-only and its bytes stay the same, so CreateHistoryTable leaves any
    // existing file alone, whether or not it is a table.
    chmod(Path("presendo.wdh").c_str(), 0444);
    m_pDb->CreateHistoryTable();
    EXPECT_EQ(ReadFileText(Path("presendo.wdh")), "garbage");
}

TEST_F(BoardDatabaseTest, CreateHistoryTableCreatesAMissingTable) {
    m_pDb->CreateHistoryTable();
    ExpectLayout(Path("presendo.wdh"), 0x03, 193,
                 {{"EMAIL", 'C', 100},
                  {"STATUS", 'L', 1},
                  {"MESSAGE", 'C', 80},
                  {"DATETIME", 'N', 10},
                  {"CHANGE", 'C', 1}});
    // Only the history table is made, not the user table.
    EXPECT_FALSE(FileExists(Path("presendo.wdb")));
}

TEST_F(BoardDatabaseTest, LoadAllOfAnEmptyTableSetsTheLoadTime) {
    Build();
    // Deleting the only user leaves a table with nothing to load.
    ASSERT_EQ(m_pDb->DeleteUser("admin@board.test"), RESULT_SUCCESS);
    m_pClock->Set(kStartTime + 50);
    m_pDb->LoadAll();
    EXPECT_TRUE(m_pDb->m_Users.IsEmpty());
    EXPECT_TRUE(m_pDb->m_Departments.IsEmpty());
    EXPECT_EQ(m_pDb->m_tLastLoad, kStartTime + 50);
}

TEST_F(BoardDatabaseTest, EveryLoadHasALoadTimeOfItsOwn) {
    Build();
    // Loads within one second, then a later one, then one with the clock set back.
    const struct {
        int32_t tClock;
        int32_t tLoad;
    } loads[] = {
        {kStartTime, kStartTime},          {kStartTime, kStartTime + 1},
        {kStartTime, kStartTime + 2},      {kStartTime + 10, kStartTime + 10},
        {kStartTime + 5, kStartTime + 11}, {kStartTime + 12, kStartTime + 12},
    };
    // Each load time is the clock, or one more than the previous load time when the clock is not
    // past it. With the clock held at kStartTime the loads get +0, +1 and +2. At +10 the load gets
    // +10. With the clock set back to +5 it gets +11. At +12 it gets +12.
    for (const auto& load : loads) {
        m_pClock->Set(load.tClock);
        m_pDb->LoadAll();
        EXPECT_EQ(m_pDb->m_tLastLoad, load.tLoad) << "clock " << load.tClock;
    }
}

TEST_F(BoardDatabaseTest, LoadAllOfATableWrittenByAnotherProgram) {
    int status = 0;
    // The script writes the user table and its memo file into the folder as another xBase writer
    // would.
    const std::string out = RunPython("make_board.py", {m_strFolder}, &status);
    ASSERT_EQ(status, 0) << out;
    m_pClock->Set(kStartTime + 9);
    m_pDb->LoadAll();
    EXPECT_EQ(m_pDb->m_tLastLoad, kStartTime + 9);

    // The two departments come first in list order, Sales then Marketing and PR. Their ids come
    // from the table and their stamps from the load time.
    ASSERT_EQ(m_pDb->m_Departments.GetCount(), 2u);
    auto dept = m_pDb->m_Departments.begin();
    EXPECT_EQ((*dept)->GetName(), "Sales");
    EXPECT_EQ((*dept)->GetId(), 34001);
    EXPECT_EQ((*dept)->IsDeleted(), 0);
    EXPECT_EQ((*dept)->GetLastModified(), kStartTime + 9);
    ++dept;
    EXPECT_EQ((*dept)->GetName(), "Marketing and PR");
    EXPECT_EQ((*dept)->GetId(), 34005);

    struct Expected {
        const char* email;
        const char* fname;
        const char* lname;
        int32_t password;
        int32_t deptid;
        int32_t status;
        const char* message;
        int32_t datetime;
        int32_t settings;
        int32_t infover;
        std::string userinfo;
    };
    // The text is 700 printable characters cycling through 90 values from 0x21, then two blanks
    // that the load must keep, because memo text is not trimmed.
    std::string longMemo;
    for (int i = 0; i < 700; ++i) {
        longMemo.push_back(static_cast<char>(0x21 + i % 90));
    }
    longMemo += "  ";
    const Expected expected[] = {
        {"ann@example.com", "Ann", "Lee", 4242, 34001, 1, "In the office", 1600000000, 3, 7,
         "Line 1\r\nLine 2"},
        {"bob@example.com", "Bob", "Brown", 77, 0, 0, "lower-case t", 1600000100, 0x42, 0, ""},
        {"cy@example.com", "Cy", "Cole", 1, 34005, 0, "", 1600000200, 0, 32768, longMemo},
        // The record's deletion flag is not looked at: it loads like any other.
        {"dee@example.com", "Dee", "Dunn", 5, 0, 0, "status unknown", 1600000300, 0, 1, "x"},
    };
    // All four users load, in table order, so the loop can walk the list and the expectations side
    // by side.
    ASSERT_EQ(m_pDb->m_Users.GetCount(), std::size(expected));
    auto user = m_pDb->m_Users.begin();
    for (const Expected& e : expected) {
        const CUserInfo& u = **user++;
        EXPECT_EQ(u.GetEmail(), e.email);
        EXPECT_EQ(u.GetFName(), e.fname) << e.email;
        EXPECT_EQ(u.GetLName(), e.lname) << e.email;
        EXPECT_EQ(u.GetPassword(), e.password) << e.email;
        EXPECT_EQ(u.GetDeptId(), e.deptid) << e.email;
        EXPECT_EQ(u.GetStatus(), e.status) << e.email;
        EXPECT_EQ(u.GetMessage(), e.message) << e.email;
        EXPECT_EQ(u.GetDateTime(), e.datetime) << e.email;
        EXPECT_EQ(u.GetSettings(), e.settings) << e.email;
        EXPECT_EQ(u.GetInfoVer(), e.infover) << e.email;
        EXPECT_EQ(u.GetUserInfo(), e.userinfo) << e.email;
        // Both modification stamps are the load time, not the DATETIME field.
        EXPECT_EQ(u.GetLastModified(), kStartTime + 9) << e.email;
        EXPECT_EQ(u.GetInfoModified(), kStartTime + 9) << e.email;
    }
}

TEST_F(BoardDatabaseTest, AUserTableWithItsFieldsInAnotherOrderIsReadAndWrittenByName) {
    // Another program's layout: the same fields, the last first.
    const Field4info reversed[] = {
        {"USERINFO", 'M', 0, 0},  {"infover", 'N', 10, 0}, {"settings", 'N', 10, 0},
        {"datetime", 'N', 10, 0}, {"message", 'C', 80, 0}, {"status", 'L', 0, 0},
        {"deptid", 'N', 10, 0},   {"password", 'N', 8, 0}, {"lname", 'C', 20, 0},
        {"fname", 'C', 20, 0},    {"email", 'C', 100, 0},  {nullptr, 0, 0, 0},
    };
    {
        // A second Code4 writes the file on its own. Exclusive access is set for the create, and
        // code4initUndo releases it before the server opens the table.
        Code4 other;
        ASSERT_EQ(other.init(), 0);
        other.accessMode = XB_ACCESS_EXCLUSIVE;
        Data4* pData = d4create(&other, m_pDb->m_strUserTable.c_str(), reversed);
        ASSERT_NE(pData, nullptr);
        d4close(pData);
        code4initUndo(&other);
    }
    // SetUserStatus also writes a history record, so that table must exist too.
    m_pDb->CreateHistoryTable();
    ASSERT_EQ(m_pDb->AddUser("ann@board.test", "Ann", "Lee", "pw", 1, 0, 34000), RESULT_SUCCESS);
    ASSERT_EQ(m_pDb->SetUserStatus("ann@board.test", 1, "in", "ann@board.test", 0), RESULT_SUCCESS);
    // This update also moves the user to department 34001 and raises INFOVER from 0 to 1, which
    // the reload confirms.
    ASSERT_EQ(m_pDb->UpdateUserInfo("ann@board.test", 34001, "memo"), RESULT_SUCCESS);
    const std::vector<TableRecord> users = ReadUsers();
    ASSERT_EQ(users.size(), 1u);
    // Each value lands in its own field despite the reversed order, so fields are matched by name,
    // not by position.
    EXPECT_EQ(users[0]["EMAIL"], Padded("ann@board.test", 100));
    EXPECT_EQ(users[0]["FNAME"], Padded("Ann", 20));
    EXPECT_EQ(users[0]["STATUS"], "T");
    EXPECT_EQ(users[0]["MESSAGE"], Padded("in", 80));
    EXPECT_EQ(users[0]["DEPTID"], Number(34001, 10));
    EXPECT_EQ(users[0]["SETTINGS"], Number(1, 10));
    EXPECT_EQ(users[0]["USERINFO"], "memo");

    Reopen();
    m_pDb->LoadAll();
    const CUserInfo* pUser = m_pDb->m_Users.FindByEmail("ann@board.test");
    ASSERT_NE(pUser, nullptr);
    EXPECT_EQ(pUser->GetLName(), "Lee");
    EXPECT_EQ(pUser->GetStatus(), 1);
    EXPECT_EQ(pUser->GetInfoVer(), 1);
    EXPECT_EQ(pUser->GetUserInfo(), "memo");
}

TEST_F(BoardDatabaseTest, SecondLoadDropsDeletedRecordsAndStampsEverything) {
    Build();
    int32_t id = 0;
    ASSERT_EQ(m_pDb->AddDepartment("Sales", id), RESULT_SUCCESS);
    ASSERT_EQ(m_pDb->AddDepartment("Gone", id), RESULT_SUCCESS);
    ASSERT_EQ(m_pDb->AddUser("bob@x", "Bob", "B", "pw", 0, 0, 34000), RESULT_SUCCESS);
    ASSERT_EQ(m_pDb->AddUser("old@x", "Old", "O", "pw", 0, 0, 0), RESULT_SUCCESS);
    ASSERT_EQ(m_pDb->DeleteUser("old@x"), RESULT_SUCCESS);
    // At this point id holds the "Gone" department's id; Sales got 34000. Memory still counts the
    // marked user and department until the next load: 3 users and 2 departments.
    ASSERT_EQ(m_pDb->DeleteDepartment(id), RESULT_SUCCESS);
    ASSERT_EQ(m_pDb->m_Users.GetCount(), 3u);
    ASSERT_EQ(m_pDb->m_Departments.GetCount(), 2u);

    m_pClock->Set(kStartTime + 1000);
    // The load keeps only unmarked records and stamps each of them with the load time.
    m_pDb->LoadAll();
    EXPECT_EQ(m_pDb->m_tLastLoad, kStartTime + 1000);
    std::vector<std::string> emails;
    for (const auto& u : m_pDb->m_Users) {
        emails.push_back(u->GetEmail());
        EXPECT_EQ(u->IsDeleted(), 0);
        EXPECT_EQ(u->GetLastModified(), kStartTime + 1000);
    }
    EXPECT_EQ(emails, (std::vector<std::string>{"admin@board.test", "bob@x"}));
    ASSERT_EQ(m_pDb->m_Departments.GetCount(), 1u);
    const CDepartment& sales = **m_pDb->m_Departments.begin();
    EXPECT_EQ(sales.GetName(), "Sales");
    EXPECT_EQ(sales.GetId(), 34000);
    EXPECT_EQ(sales.GetLastModified(), kStartTime + 1000);
}

TEST_F(BoardDatabaseTest, MemoTextsRoundTripExactly) {
    Build();
    // Sizes just under, at and just over 512, plus the empty text and a single byte.
    std::vector<std::string> texts = {"", "x", std::string(511, 'a'), std::string(512, 'b'),
                                      std::string(513, 'c')};
    std::string big;
    // The largest text the server takes, many blocks long.
    for (size_t i = 0; i < USER_INFO_LIMIT; ++i) {
        big.push_back(static_cast<char>(1 + (i * 7) % 255));  // every byte value but 0
    }
    texts.push_back(big);
    texts.push_back("  framed by blanks  ");
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(m_pDb->AddUser("u" + std::to_string(i) + "@x", "U", "X", "pw", 0, 0, 0),
                  RESULT_SUCCESS);
    }
    // Change every memo twice, so that blocks are reused and grown in both directions.
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string email = "u" + std::to_string(i) + "@x";
        ASSERT_EQ(m_pDb->UpdateUserInfo(email, 0, texts[texts.size() - 1 - i]), RESULT_SUCCESS);
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string email = "u" + std::to_string(i) + "@x";
        ASSERT_EQ(m_pDb->UpdateUserInfo(email, 0, texts[i]), RESULT_SUCCESS);
        EXPECT_EQ(m_pDb->m_Users.FindByEmail(email)->GetUserInfo(), texts[i]);
    }
    Reopen();
    m_pDb->LoadAll();
    for (size_t i = 0; i < texts.size(); ++i) {
        const CUserInfo* u = m_pDb->m_Users.FindByEmail("u" + std::to_string(i) + "@x");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->GetUserInfo().size(), texts[i].size()) << i;
        EXPECT_TRUE(u->GetUserInfo() == texts[i]) << i;
        // Each of the two updates raised INFOVER by one from 0.
        EXPECT_EQ(u->GetInfoVer(), 2) << i;
    }
    const std::vector<TableRecord> users = ReadUsers();
    // The administrator from Build is record 0, so user i is record i + 1.
    ASSERT_EQ(users.size(), texts.size() + 1);
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_TRUE(users[i + 1]["USERINFO"] == texts[i]) << i;
    }
}

// What read_three_ways.py prints for a table of these records when all three readers agree:
// each record's first field trimmed and, for the user table, its memo's length without its
// trailing blanks.
static std::string ThreeReaders(const std::vector<TableRecord>& records, bool bUsers) {
    // Builds one row of tab-separated entries and repeats it under each reader's name, in the
    // order the script prints them.
    std::string row;
    for (const TableRecord& r : records) {
        row += "\t" + TrimText(r["EMAIL"]);
        if (bUsers) {
            std::string memo = r["USERINFO"];
            // Trailing blanks are dropped before counting. For an empty or all-blank memo,
            // find_last_not_of returns npos, npos + 1 wraps to 0, and the whole text is erased, so
            // it counts 0.
            memo.erase(memo.find_last_not_of(' ') + 1);
            row += "=" + std::to_string(memo.size());
        }
    }
    return "dbfread" + row + "\ndbf" + row + "\npgdbf" + row + "\n";
}

TEST_F(BoardDatabaseTest, TablesHaveTheFoxProTwoHeaderAndReadWithThreeOtherReaders) {
    Build();
    int32_t id = 0;
    ASSERT_EQ(m_pDb->AddDepartment("Sales", id), RESULT_SUCCESS);
    // Each status change adds one history record, three in all.
    for (const char* email : {"bob@x", "cy@x", "dee@x"}) {
        ASSERT_EQ(m_pDb->AddUser(email, "F", "L", "pw", 0, 0, id), RESULT_SUCCESS);
        ASSERT_EQ(m_pDb->SetUserStatus(email, 1, "in", email, 0), RESULT_SUCCESS);
    }
    // 900 'm' characters plus "\r\nend" make 905 characters, the count checked below.
    ASSERT_EQ(m_pDb->UpdateUserInfo("cy@x", id, std::string(900, 'm') + "\r\nend"), RESULT_SUCCESS);
    ASSERT_EQ(m_pDb->DeleteUser("bob@x"), RESULT_SUCCESS);  // the user table is packed
    m_pDb->PurgeHistory(0);                                 // and the history table
    const std::string users = ReadFileText(Path("presendo.wdb"));
    const std::string history = ReadFileText(Path("presendo.wdh"));
    // 32 + 32 x fields + 1: no backlink area after the terminator.
    EXPECT_EQ(U16(users, 8), 385u);
    // With five fields the history header is 32 + 160 + 1 = 193, against 385 for the eleven user
    // fields.
    EXPECT_EQ(U16(history, 8), 193u);
    EXPECT_EQ(static_cast<unsigned char>(users[0]), 0xF5);
    EXPECT_EQ(static_cast<unsigned char>(history[0]), 0x03);
    // The terminator is the header's last byte, at the header length minus one: 384 and 192.
    EXPECT_EQ(users[384], '\x0D');
    EXPECT_EQ(history[192], '\x0D');

    int status = 0;
    std::string out = RunPython("read_three_ways.py", {Path("presendo.wdb")}, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, ThreeReaders(ReadUsers(), true));
    EXPECT_NE(out.find("\tcy@x=905"), std::string::npos) << out;
    out = RunPython("read_three_ways.py", {Path("presendo.wdh")}, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, ThreeReaders(ReadHistory(), false));
    // All three status records survive: the purge at time 0 removes none of them, though bob is
    // gone.
    EXPECT_EQ(ReadHistory().size(), 3u);
}

TEST_F(BoardDatabaseTest, ATableWithTheBacklinkAreaLoadsTakesChangesAndPacks) {
    int status = 0;
    std::string out = RunPython("make_board.py", {m_strFolder}, &status);
    ASSERT_EQ(status, 0) << out;
    // That writer leaves the 263-byte area after the terminator.
    ASSERT_EQ(U16(ReadFileText(Path("presendo.wdb")), 8), 385u + 263u);
    m_pDb->CreateHistoryTable();
    m_pDb->LoadAll();
    ASSERT_NE(m_pDb->m_Users.FindByEmail("ann@example.com"), nullptr);
    ASSERT_EQ(m_pDb->SetUserStatus("ann@example.com", 0, "changed", "desk", 0), RESULT_SUCCESS);
    ASSERT_EQ(m_pDb->UpdateUserInfo("cy@example.com", 0, "new memo"), RESULT_SUCCESS);
    // The status and memo changes rewrite records in place, so the header, backlink area included,
    // stays the same.
    EXPECT_EQ(U16(ReadFileText(Path("presendo.wdb")), 8), 385u + 263u);
    ASSERT_EQ(m_pDb->DeleteUser("bob@example.com"), RESULT_SUCCESS);

    const std::string bytes = ReadFileText(Path("presendo.wdb"));
    // Deleting bob packs the table, and the rewritten header leaves the area out.
    EXPECT_EQ(U16(bytes, 8), 385u);
    // Departments are records in this same table. The packed file is the 385-byte header, four
    // 280-byte records and one byte after them: 385 + 1120 + 1 = 1506.
    EXPECT_EQ(bytes.size(), 385u + 280u * 4 + 1);  // ann, two departments, cy (dee was marked)
    const std::vector<TableRecord> users = ReadUsers();
    ASSERT_EQ(users.size(), 4u);
    EXPECT_EQ(users[0]["MESSAGE"].substr(0, 8), "changed ");
    EXPECT_EQ(users[2]["USERINFO"], "new memo");
    // The email keeps the two leading blanks the other writer stored, which is why only the first
    // 16 bytes are compared.
    EXPECT_EQ(users[2]["EMAIL"].substr(0, 16), "  cy@example.com");
    out = RunPython("read_three_ways.py", {Path("presendo.wdb")}, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, ThreeReaders(users, true));
    // The server's next load reads the new layout.
    Reopen();
    // The fresh object reads the packed file from disk, so the memo and the removal are seen
    // without the earlier memory.
    m_pDb->LoadAll();
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("cy@example.com")->GetUserInfo(), "new memo");
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("bob@example.com"), nullptr);
}
