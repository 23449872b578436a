// Fields of the current record, moving through a table, the record life cycle, read-ahead and
// lock enforcement.
#include <climits>
#include <functional>
#include <string>

#include "XbaseTestUtil.h"
#include "xbase/Code4.h"

namespace xbtest {
namespace {

// Each test gets a new user table built from kUserFields and opened once through m_c4 as m_d4; a
// test that closes m_d4 itself sets it to nullptr afterwards.
class RecordTest : public CXbaseTest {
protected:
    void SetUp() override {
        CXbaseTest::SetUp();
        CreateTable(PathOf("presendo.wdb"), kUserFields);
        m_d4 = d4open(&m_c4, PathOf("presendo.wdb").c_str());
        ASSERT_NE(m_d4, nullptr);
    }
    // Starts a new blank record to assign fields in.
    void StartNew() {
        // The append buffer is blanked so every field starts empty; a new record can be changed
        // without a lock, which the later lock enforcement tests show is refused for an existing
        // unlocked record.
        ASSERT_EQ(d4appendStart(m_d4, 0), 0);
        ASSERT_EQ(d4blank(m_d4), 0);
    }
    // Looks a field up on m_d4; an unknown name yields nullptr and one report, as the first test
    // shows.
    Field4* F(const char* name) { return d4field(m_d4, name); }

    Data4* m_d4 = nullptr;
};

// Lookup ignores letter case and returns the same handle for every spelling, while the stored name
// is upper case; only a miss is reported, with XB_ERR_FIELD_NAME and the table's path.
TEST_F(RecordTest, FieldHandlesByNameInAnyLetterCase) {
    Field4* email = F("email");
    ASSERT_NE(email, nullptr);
    EXPECT_EQ(F("EMAIL"), email);
    EXPECT_EQ(F("eMaIl"), email);
    EXPECT_STREQ(email->name(), "EMAIL");
    EXPECT_EQ(email->type(), 'C');
    EXPECT_EQ(email->len(), 100);
    EXPECT_EQ(F("status")->len(), 1);
    EXPECT_EQ(F("userinfo")->len(), 10);
    EXPECT_EQ(F("userinfo")->type(), 'M');
    EXPECT_TRUE(Reported().empty());

    EXPECT_EQ(F("nosuch"), nullptr);
    ASSERT_EQ(Reported().size(), 1u);
    EXPECT_EQ(Reported()[0].code, XB_ERR_FIELD_NAME);
    EXPECT_EQ(Reported()[0].path, PathOf("presendo.wdb"));
}

struct TextCase {
    const char* field;
    std::string assigned;
    std::string stored;
};

// A character field keeps the first width characters and fills the rest with blanks, and leading
// blanks survive; for example "Bob" in the 20-wide fname becomes "Bob" plus 17 blanks. The 1-wide
// logical status is cut the same way, so "True" is stored as "T" and "" as one blank.
TEST_F(RecordTest, TextsAreCutToTheWidthAndBlankPadded) {
    const TextCase cases[] = {
        {"fname", "Bob", "Bob" + std::string(17, ' ')},
        {"fname", std::string(25, 'x'), std::string(20, 'x')},
        {"fname", "", std::string(20, ' ')},
        {"lname", "  lead", "  lead" + std::string(14, ' ')},
        {"status", "True", "T"},
        {"status", "F", "F"},
        {"status", "", " "},
        {"email", std::string(150, 'e'), std::string(100, 'e')},
    };
    // All cases assign into one new record, which needs no lock.
    StartNew();
    for (const TextCase& c : cases) {
        F(c.field)->assign(c.assigned);
        EXPECT_EQ(F(c.field)->str(), c.stored) << c.field << " <- " << c.assigned;
    }
}

struct NumberCase {
    const char* field;
    long value;
    std::string stored;
    long read;
};

// A number is right-aligned in its width, and one that needs more characters fills the field with
// stars and reads back as 0. For example, -2147483647 needs 11 characters in the 10-wide deptid,
// while -214748364 needs exactly 10; 123456789 has 9 digits for the 8-wide password.
TEST_F(RecordTest, NumbersAreRightAlignedAndTooWideOnesShowStars) {
    const NumberCase cases[] = {
        {"deptid", 42, "        42", 42},
        {"deptid", 0, "         0", 0},
        {"deptid", -7, "        -7", -7},
        {"deptid", 2147483647, "2147483647", 2147483647},
        {"deptid", -214748364, "-214748364", -214748364},
        {"deptid", -2147483647, "**********", 0},
        {"password", 12345678, "12345678", 12345678},
        {"password", 123456789, "********", 0},
    };
    StartNew();
    for (const NumberCase& c : cases) {
        F(c.field)->assignLong(c.value);
        EXPECT_EQ(F(c.field)->str(), c.stored) << c.value;
        EXPECT_EQ(f4long(F(c.field)), c.read) << c.value;
    }
}

struct ReadCase {
    std::string stored;
    long read;
};

// Reading skips leading blanks, takes an optional sign and then digits up to the first other
// character: "  3.75" reads 3 and "12ab" reads 12. Empty text, blanks only, a lone sign and stars
// read 0, and "9999999999", past the int range, reads INT_MAX.
TEST_F(RecordTest, NumbersReadFromTheirCharacters) {
    const ReadCase cases[] = {
        {"", 0},
        {"          ", 0},
        {"  -12", -12},
        {"+5", 5},
        {"  3.75", 3},
        {"9999999999", INT_MAX},
        {"-999999999", -999999999},
        {"**********", 0},
        {"12ab", 12},
        {"-", 0},
    };
    StartNew();
    for (const ReadCase& c : cases) {
        // The 10-wide numeric datetime takes each text as raw characters through assign, so no
        // number formatting is applied before the read.
        F("datetime")->assign(c.stored);
        EXPECT_EQ(f4long(F("datetime")), c.read) << '"' << c.stored << '"';
    }
}

// A second d4blank after the assignments clears the whole buffer: character fields are blank,
// numbers read 0, the logical holds a blank, the memo is empty and the record is not marked
// deleted.
TEST_F(RecordTest, BlankRecordHasBlankFieldsThatReadZero) {
    StartNew();
    F("email")->assign("x@example.com");
    F("deptid")->assignLong(5);
    ASSERT_EQ(d4blank(m_d4), 0);
    EXPECT_EQ(F("email")->str(), std::string(100, ' '));
    EXPECT_EQ(f4long(F("deptid")), 0);
    EXPECT_EQ(static_cast<char>(*F("status")), ' ');
    EXPECT_EQ(f4memoStr(F("userinfo")), "");
    EXPECT_EQ(d4deleted(m_d4), 0);
}

// Each existing record is locked before its status is changed, because enforcement refuses changes
// to an unlocked record. Each pending change is written by the next skip, and the last one by
// d4unlock.
TEST_F(RecordTest, LogicalsReadTheirFirstCharacter) {
    const char* values[] = {"T", "F", " "};
    for (const char* v : values)
        AppendUser(m_d4, std::string("u") + v, 1, "");
    int i = 0;
    // rc stays 0 while a record is current, and i indexes values alongside the record.
    for (int rc = d4top(m_d4); rc == 0; rc = d4skip(m_d4, 1), ++i) {
        ASSERT_LT(i, 3);
        ASSERT_EQ(d4lock(m_d4, d4recNo(m_d4)), 0);
        F("status")->assign(values[i]);
    }
    // Writes the third record's pending change and drops the record locks before the read-back
    // pass.
    ASSERT_EQ(d4unlock(m_d4), 0);
    i = 0;
    for (int rc = d4top(m_d4); rc == 0; rc = d4skip(m_d4, 1), ++i)
        EXPECT_EQ(static_cast<char>(*F("status")), values[i][0]);
    EXPECT_EQ(i, 3);
}

// On an empty table d4top reports XB_EOF with record number 0, and appending makes the new record
// current.
TEST_F(RecordTest, MovingThroughTheTable) {
    EXPECT_EQ(d4top(m_d4), XB_EOF);
    EXPECT_EQ(d4recNo(m_d4), 0);
    EXPECT_EQ(d4skip(m_d4, 1), XB_EOF);
    for (int i = 1; i <= 3; ++i)
        AppendUser(m_d4, "user" + std::to_string(i), i, "");
    EXPECT_EQ(d4recNo(m_d4), 3);  // the appended record is current
    EXPECT_EQ(d4recCount(m_d4), 3);

    ASSERT_EQ(d4top(m_d4), 0);
    EXPECT_EQ(d4recNo(m_d4), 1);
    EXPECT_EQ(f4long(F("deptid")), 1);
    ASSERT_EQ(d4skip(m_d4, 1), 0);
    ASSERT_EQ(d4skip(m_d4, 1), 0);
    EXPECT_EQ(d4recNo(m_d4), 3);
    // Skipping past the last record reports XB_EOF, leaves record number 0 and a blank buffer; a
    // skip of -1 from there returns to the last record.
    EXPECT_EQ(d4skip(m_d4, 1), XB_EOF);
    EXPECT_EQ(d4recNo(m_d4), 0);
    EXPECT_EQ(F("email")->str(), std::string(100, ' '));
    ASSERT_EQ(d4skip(m_d4, -1), 0);
    EXPECT_EQ(d4recNo(m_d4), 3);
    // From record 3, -5 would pass record 1, so the skip reports XB_BOF and stays on record 1.
    EXPECT_EQ(d4skip(m_d4, -5), XB_BOF);
    EXPECT_EQ(d4recNo(m_d4), 1);
    ASSERT_EQ(d4skip(m_d4, 2), 0);
    EXPECT_EQ(f4long(F("deptid")), 3);
}

// A skip on m_d4 reaches the record that other appended after m_d4's d4top, and stops with XB_EOF
// after it.
TEST_F(RecordTest, AScanSeesRecordsAppendedMeanwhileByAnotherHandle) {
    AppendUser(m_d4, "first", 1, "");
    Data4* other = d4open(&m_c4, PathOf("presendo.wdb").c_str());
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(d4top(m_d4), 0);
    AppendUser(other, "second", 2, "");
    ASSERT_EQ(d4skip(m_d4, 1), 0);
    EXPECT_EQ(f4long(F("deptid")), 2);
    EXPECT_EQ(d4skip(m_d4, 1), XB_EOF);
    ASSERT_EQ(d4close(other), 0);
}

// A change to a locked record stays in the record buffer until a skip, a d4unlock or a d4close
// writes it; a second handle, reader, shows what the file holds.
TEST_F(RecordTest, ChangedRecordIsWrittenBeforeMovingUnlockingOrClosing) {
    for (int i = 1; i <= 3; ++i)
        AppendUser(m_d4, "user" + std::to_string(i), i, "");
    Data4* reader = d4open(&m_c4, PathOf("presendo.wdb").c_str());
    ASSERT_NE(reader, nullptr);
    // Positions reader on recNo with d4top and recNo - 1 skips, then reads its deptid from the
    // file.
    auto deptOf = [&](long recNo) {
        EXPECT_EQ(d4top(reader), 0);
        EXPECT_EQ(d4skip(reader, recNo - 1), 0);
        return f4long(d4field(reader, "deptid"));
    };

    ASSERT_EQ(d4top(m_d4), 0);
    ASSERT_EQ(d4lock(m_d4, 1), 0);
    F("deptid")->assignLong(100);
    EXPECT_EQ(deptOf(1), 1);  // still only in the record buffer
    ASSERT_EQ(d4skip(m_d4, 1), 0);
    EXPECT_EQ(deptOf(1), 100);

    ASSERT_EQ(d4lock(m_d4, 2), 0);
    F("deptid")->assignLong(200);
    ASSERT_EQ(d4unlock(m_d4), 0);
    EXPECT_EQ(deptOf(2), 200);

    ASSERT_EQ(d4skip(m_d4, 1), 0);
    ASSERT_EQ(d4lock(m_d4, 3), 0);
    F("deptid")->assignLong(300);
    ASSERT_EQ(d4close(m_d4), 0);
    // The handle is closed here, so m_d4 is cleared and nothing later uses it.
    m_d4 = nullptr;
    EXPECT_EQ(deptOf(3), 300);
    ASSERT_EQ(d4close(reader), 0);
}

// d4refreshRecord rereads the current record from the file. It drops the unwritten 9 assigned
// under m_d4's lock, and it picks up the deptid and memo that writer stored after m_d4 had read
// the record.
TEST_F(RecordTest, RefreshDropsOwnChangesAndReadsOtherWriters) {
    AppendUser(m_d4, "user", 1, "memo one");
    Data4* writer = d4open(&m_c4, PathOf("presendo.wdb").c_str());
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(d4top(m_d4), 0);
    ASSERT_EQ(d4top(writer), 0);
    ASSERT_EQ(d4lock(writer, 1), 0);
    d4field(writer, "deptid")->assignLong(7);
    d4field(writer, "userinfo")->assign("memo two");
    ASSERT_EQ(d4unlock(writer), 0);

    // d4top read the record before writer changed it, so the buffer still shows the old value.
    EXPECT_EQ(f4long(F("deptid")), 1);  // the buffer still holds what was read
    ASSERT_EQ(d4lock(m_d4, 1), 0);
    F("deptid")->assignLong(9);
    ASSERT_EQ(d4refreshRecord(m_d4), 0);
    EXPECT_EQ(f4long(F("deptid")), 7);
    EXPECT_EQ(f4memoStr(F("userinfo")), "memo two");
    ASSERT_EQ(d4close(writer), 0);
}

// Unlocked records come from the block read at d4top, so changes made later by another handle stay
// unseen. Record 5, locked by m_d4, is read from the file when the scan reaches it.
TEST_F(RecordTest, ALockedRecordIsReadFreshWhileOthersComeFromTheReadAheadBlock) {
    for (int i = 1; i <= 10; ++i)
        AppendUser(m_d4, "user" + std::to_string(i), i, "");
    Data4* writer = d4open(&m_c4, PathOf("presendo.wdb").c_str());
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(d4top(m_d4), 0);  // reads records 1 to 10 in one block
    // writer changes records 5 and 6 to 500 and 600 after m_d4 has read its block.
    for (long rec : {5L, 6L}) {
        ASSERT_EQ(d4top(writer), 0);
        ASSERT_EQ(d4skip(writer, rec - 1), 0);
        ASSERT_EQ(d4lock(writer, rec), 0);
        d4field(writer, "deptid")->assignLong(rec * 100);
        ASSERT_EQ(d4unlock(writer), 0);
    }
    ASSERT_EQ(d4lock(m_d4, 5, 0), 0);
    ASSERT_EQ(d4skip(m_d4, 4), 0);
    EXPECT_EQ(f4long(F("deptid")), 500);  // locked: read from the file
    ASSERT_EQ(d4skip(m_d4, 1), 0);
    EXPECT_EQ(f4long(F("deptid")), 6);  // unlocked: the block read at the top
    // Refreshing rereads record 6 from the file, so writer's 600 appears.
    ASSERT_EQ(d4refreshRecord(m_d4), 0);
    EXPECT_EQ(f4long(F("deptid")), 600);
    ASSERT_EQ(d4top(m_d4), 0);  // a new scan reads a new block
    ASSERT_EQ(d4skip(m_d4, 5), 0);
    EXPECT_EQ(f4long(F("deptid")), 600);
    ASSERT_EQ(d4close(writer), 0);
}

// 10000 records are appended under a table lock, then scanned twice, first unlocked and then with
// the table locked. Each scan must see all records, with deptids summing to 0 + 1 + ... + 9999 =
// 49995000, while making fewer than 100 pread calls, so records cannot be fetched one by one.
TEST_F(RecordTest, AFullScanReadsInBlocks) {
    ASSERT_EQ(d4lockAll(m_d4), 0);
    for (int i = 0; i < 10000; ++i) {
        ASSERT_EQ(d4appendStart(m_d4, 0), 0);
        ASSERT_EQ(d4blank(m_d4), 0);
        F("deptid")->assignLong(i);
        ASSERT_EQ(d4append(m_d4), 0);
    }
    ASSERT_EQ(d4unlock(m_d4), 0);
    for (bool locked : {false, true}) {
        if (locked) {
            ASSERT_EQ(d4lockAll(m_d4), 0);
        }
        // Each pass checks the pread count through its own CFileFaults object.
        CFileFaults counting;
        long n = 0;
        long sum = 0;
        for (int rc = d4top(m_d4); rc == 0; rc = d4skip(m_d4, 1), ++n)
            sum += f4long(F("deptid"));
        EXPECT_EQ(n, 10000);
        EXPECT_EQ(sum, 10000L * 9999 / 2);
        EXPECT_LT(CFileFaults::Preads(), 100) << (locked ? "table locked" : "unlocked");
    }
}

// Two records with memos, record 1 current and unlocked, and the reports from setup cleared.
class LockEnforceTest : public RecordTest {
protected:
    void SetUp() override {
        RecordTest::SetUp();
        AppendUser(m_d4, "user1", 1, "memo");
        AppendUser(m_d4, "user2", 2, "memo");
        ASSERT_EQ(d4top(m_d4), 0);
        Reported().clear();
    }
};

// Each kind of change to the unlocked record is refused with exactly one XB_ERR_LOCK_ENFORCE
// report naming the table: a character, a number, a memo assign or resize, a delete and a blank. A
// refresh afterwards shows the record unchanged.
TEST_F(LockEnforceTest, ChangesOfAnUnlockedRecordAreRefused) {
    const std::function<void()> changes[] = {
        [&] { F("email")->assign("x"); },
        [&] { F("deptid")->assignLong(5); },
        [&] { F("userinfo")->assign("new"); },
        [&] { F("userinfo")->setLen(0); },
        [&] { d4delete(m_d4); },
        [&] { d4blank(m_d4); },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        Reported().clear();
        // A recorded error stops later operations, so it is cleared before each change is tried.
        m_c4.errorCode = 0;
        changes[i]();
        ASSERT_EQ(Reported().size(), 1u) << i;
        EXPECT_EQ(Reported()[0].code, XB_ERR_LOCK_ENFORCE);
        EXPECT_EQ(Reported()[0].path, PathOf("presendo.wdb"));
    }
    // Cleared so the refresh runs instead of returning the last refusal.
    m_c4.errorCode = 0;
    ASSERT_EQ(d4refreshRecord(m_d4), 0);
    EXPECT_EQ(F("email")->str().substr(0, 6), "user1 ");
    EXPECT_EQ(f4memoStr(F("userinfo")), "memo");
    EXPECT_EQ(d4deleted(m_d4), 0);
}

// Record 1 is changed under a record lock and record 2 under a table lock. The email of record 1
// is changed with lockEnforce 0 and no lock at all. Each change is written by the skip or unlock
// after it, with no report, and the read-back finds all of them.
TEST_F(LockEnforceTest, RecordLockTableLockNewRecordOrEnforcementOffAllowChanges) {
    ASSERT_EQ(d4lock(m_d4, 1), 0);
    F("deptid")->assignLong(10);
    ASSERT_EQ(d4skip(m_d4, 1), 0);
    ASSERT_EQ(d4lockAll(m_d4), 0);
    F("deptid")->assignLong(20);
    ASSERT_EQ(d4unlock(m_d4), 0);
    m_c4.lockEnforce = 0;
    ASSERT_EQ(d4top(m_d4), 0);
    F("email")->assign("changed");
    ASSERT_EQ(d4skip(m_d4, 1), 0);
    EXPECT_TRUE(Reported().empty());
    ASSERT_EQ(d4top(m_d4), 0);
    EXPECT_EQ(f4long(F("deptid")), 10);
    EXPECT_EQ(F("email")->str().substr(0, 8), "changed ");
    ASSERT_EQ(d4skip(m_d4, 1), 0);
    EXPECT_EQ(f4long(F("deptid")), 20);
}

// Once m_c4.errorCode holds an error, moving, locking, appending and opening all return it (d4open
// returns nullptr) without writing to the file or reporting again. Clearing errorCode lets
// operations run again.
TEST_F(LockEnforceTest, ARecordedErrorStopsEveryOperationUntilCleared) {
    CFileFaults counting;
    F("email")->assign("x");  // -250
    ASSERT_EQ(m_c4.errorCode, XB_ERR_LOCK_ENFORCE);
    // Writes are counted from here, so the check covers only the refused operations.
    const long countBefore = CFileFaults::Pwrites();
    EXPECT_EQ(d4top(m_d4), XB_ERR_LOCK_ENFORCE);
    EXPECT_EQ(d4skip(m_d4, 1), XB_ERR_LOCK_ENFORCE);
    EXPECT_EQ(d4lock(m_d4, 1), XB_ERR_LOCK_ENFORCE);
    EXPECT_EQ(d4appendStart(m_d4, 0), XB_ERR_LOCK_ENFORCE);
    EXPECT_EQ(d4append(m_d4), XB_ERR_LOCK_ENFORCE);
    EXPECT_EQ(d4open(&m_c4, PathOf("presendo.wdb").c_str()), nullptr);
    EXPECT_EQ(CFileFaults::Pwrites(), countBefore);
    EXPECT_EQ(Reported().size(), 1u);
    m_c4.errorCode = 0;
    EXPECT_EQ(d4recCount(m_d4), 2);
    ASSERT_EQ(d4top(m_d4), 0);
}

}  // namespace
}  // namespace xbtest
