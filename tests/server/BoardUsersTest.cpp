// Tests of the user operations: their effect on the user table (read back through a second
// engine context), on the users in memory and on the status history, with their result codes.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "core/CServerSettings.h"
#include "server/data/BoardText.h"
#include "server/data/PasswordDigest.h"
#include "tests/server/BoardFixture.h"

namespace {

// The administrator that Build creates. The tests read this user as the first record of the user
// table.
constexpr const char* kAdmin = "admin@board.test";

class BoardUsersTest : public BoardFixture {
protected:
    // After Build, adds the department "Sales" and Bob with the receptionist right in that
    // department. The table then holds three records in order: the admin, the department record
    // with the marker as first name, and Bob.
    void SetUp() override {
        BoardFixture::SetUp();
        Build();
        int32_t id = 0;
        ASSERT_EQ(m_pDb->AddDepartment("Sales", id), RESULT_SUCCESS);
        ASSERT_EQ(m_pDb->AddUser("bob@board.test", "Bob", "Brown", "bobpw", 0, 1, id),
                  RESULT_SUCCESS);
    }

    // The index in ReadUsers() of the first record with that e-mail (trimmed), or users.size().
    static size_t IndexOf(const std::vector<TableRecord>& users, const std::string& email) {
        for (size_t i = 0; i < users.size(); ++i) {
            // ReadUsers gives raw field text, so the address is padded to the EMAIL field's 100
            // characters before comparing.
            if (users[i]["EMAIL"] == Padded(email, 100)) {
                return i;
            }
        }
        return users.size();
    }

    // Keeps only the field values of each record in table order, so two reads compare equal
    // exactly when no field of any record changed.
    static std::vector<std::map<std::string, std::string>> Fields(
        const std::vector<TableRecord>& records) {
        std::vector<std::map<std::string, std::string>> out;
        for (const TableRecord& r : records) {
            out.push_back(r.fields);
        }
        return out;
    }

    // The digest that AddUser stores for password. Passwords are upper-cased first, so "pass" and
    // "PASS" give the same value.
    int32_t Digest(const std::string& password) const {
        return GetPasswordDigest(kDigestKey, UpperCasePassword(password));
    }
};

// Every operation that finds its user by e-mail, with passwords and values that would succeed.
struct UserOp {
    const char* name;
    std::function<int32_t(CBoardDatabase&, const std::string&)> call;
};

// SetUserStatus passes the user's own address as source, so that operation writes no remote change
// code. ChangeUserPassword succeeds only if "secret" matches the admin's stored password.
const UserOp kUserOps[] = {
    {"DeleteUser", [](CBoardDatabase& db, const std::string& e) { return db.DeleteUser(e); }},
    {"ChangeUserName",
     [](CBoardDatabase& db, const std::string& e) { return db.ChangeUserName(e, "N", "M"); }},
    {"SetUserStatus",
     [](CBoardDatabase& db, const std::string& e) { return db.SetUserStatus(e, 1, "msg", e, 0); }},
    {"ModifyRights",
     [](CBoardDatabase& db, const std::string& e) { return db.ModifyRights(e, 0, 1); }},
    {"UpdateUserInfo",
     [](CBoardDatabase& db, const std::string& e) { return db.UpdateUserInfo(e, 7, "info"); }},
    {"ChangeUserPassword",
     [](CBoardDatabase& db, const std::string& e) {
         return db.ChangeUserPassword(e, "new", "secret", 0);
     }},
};

}  // namespace

TEST_F(BoardUsersTest, EveryOperationMatchesEmailIgnoringCaseButNotBlanks) {
    struct Variant {
        std::string email;
        int32_t result;
    };
    const Variant variants[] = {
        {"ADMIN@Board.Test", RESULT_SUCCESS},
        {" admin@board.test", RESULT_NOT_FOUND},
        {"admin@board.test ", RESULT_NOT_FOUND},
        {"admin@board.tes", RESULT_NOT_FOUND},
        {"", RESULT_NOT_FOUND},
        {"nobody@board.test", RESULT_NOT_FOUND},
    };
    // Every operation is tried with every variant, so each kind of lookup has to match in the same
    // way.
    for (const UserOp& op : kUserOps) {
        for (const Variant& v : variants) {
            // Rebuilding the fixture gives each call the same table and users, untouched by the
            // call before.
            TearDown();
            SetUp();
            const auto before = Fields(ReadUsers());
            const int32_t tBefore = m_pDb->m_Users.FindByEmail(kAdmin)->GetLastModified();
            // Moving the clock makes a successful call visible as a later last-modified time.
            m_pClock->Set(kStartTime + 10);
            EXPECT_EQ(op.call(*m_pDb, v.email), v.result) << op.name << " <" << v.email << ">";
            const auto after = Fields(ReadUsers());
            if (v.result == RESULT_NOT_FOUND) {
                // Neither the user records nor the department record (blank email) changed.
                EXPECT_EQ(after, before) << op.name << " <" << v.email << ">";
                EXPECT_EQ(m_pDb->m_Users.FindByEmail(kAdmin)->GetLastModified(), tBefore);
                EXPECT_TRUE(ReadHistory().empty()) << op.name;
            } else {
                EXPECT_NE(after, before) << op.name;
                EXPECT_EQ(m_pDb->m_Users.FindByEmail(kAdmin)->GetLastModified(), kStartTime + 10)
                    << op.name;
            }
        }
    }
}

// With the admin taken out of memory, each operation still finds and changes the table record and
// reports success. The user does not come back into memory.
TEST_F(BoardUsersTest, AChangedRecordWhoseUserIsNotInMemoryStillSucceeds) {
    for (const UserOp& op : kUserOps) {
        TearDown();
        SetUp();
        const auto before = Fields(ReadUsers());
        ASSERT_TRUE(m_pDb->m_Users.Remove(m_pDb->m_Users.FindByEmail(kAdmin)));
        EXPECT_EQ(op.call(*m_pDb, kAdmin), RESULT_SUCCESS) << op.name;
        EXPECT_NE(Fields(ReadUsers()), before) << op.name;
        EXPECT_EQ(m_pDb->m_Users.FindByEmail(kAdmin), nullptr);
    }
}

// After SetUp plus this call the table holds four records: admin, department, Bob and Cy. The
// department id 34099 is stored although no department has it.
TEST_F(BoardUsersTest, AddUserWritesAllElevenFieldsAndAppendsToMemory) {
    m_pClock->Set(kStartTime + 33);
    ASSERT_EQ(m_pDb->AddUser("Cy@Board.Test", "Cyrus", "Cole", "Pass", 1, 1, 34099),
              RESULT_SUCCESS);
    const std::vector<TableRecord> users = ReadUsers();
    ASSERT_EQ(users.size(), 4u);
    const TableRecord& r = users.back();
    EXPECT_EQ(r["EMAIL"], Padded("Cy@Board.Test", 100));
    EXPECT_EQ(r["FNAME"], Padded("Cyrus", 20));
    EXPECT_EQ(r["LNAME"], Padded("Cole", 20));
    EXPECT_EQ(r["PASSWORD"], Number(Digest("pass"), 8));
    EXPECT_EQ(r["DEPTID"], Number(34099, 10));  // not checked against the departments
    EXPECT_EQ(r["STATUS"], "F");
    EXPECT_EQ(r["MESSAGE"], Padded("", 80));
    EXPECT_EQ(r["DATETIME"], Number(kStartTime + 33, 10));
    // Admin 1 and receptionist 1 give SETTINGS 3: bit 0 is admin and bit 1 is receptionist.
    EXPECT_EQ(r["SETTINGS"], Number(3, 10));
    EXPECT_EQ(r["INFOVER"], Number(0, 10));
    EXPECT_EQ(r["USERINFO"], "");

    const CUserInfo& u = **std::prev(m_pDb->m_Users.end());
    EXPECT_EQ(u.GetEmail(), "Cy@Board.Test");
    EXPECT_EQ(u.GetFName(), "Cyrus");
    EXPECT_EQ(u.GetPassword(), Digest("PASS"));
    EXPECT_EQ(u.GetDeptId(), 34099);
    EXPECT_EQ(u.GetDateTime(), kStartTime + 33);
    EXPECT_EQ(u.GetSettings(), 3);
    EXPECT_EQ(u.GetStatus(), 0);
    EXPECT_EQ(u.GetInfoVer(), 0);
    EXPECT_EQ(u.GetLastModified(), kStartTime + 33);
}

// Any nonzero flag sets its bit, so 5 and -1 give 3 just as 1 and 1 would.
TEST_F(BoardUsersTest, AddUserRightsFlags) {
    struct Case {
        int32_t admin;
        int32_t receptionist;
        int32_t settings;
    };
    const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 2}, {5, -1, 3}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string email = "r" + std::to_string(n++) + "@x";
        ASSERT_EQ(m_pDb->AddUser(email, "R", "R", "pw", c.admin, c.receptionist, 0),
                  RESULT_SUCCESS);
        const std::vector<TableRecord> users = ReadUsers();
        EXPECT_EQ(users.at(IndexOf(users, email))["SETTINGS"], Number(c.settings, 10));
        EXPECT_EQ(m_pDb->m_Users.FindByEmail(email)->GetSettings(), c.settings);
    }
}

TEST_F(BoardUsersTest, AddUserEmailLengthAndTexts) {
    // 90 characters plus the 10 of "@board.tst" fill the 100-character field exactly, so the
    // stored text has no padding.
    const std::string email100 = std::string(90, 'e') + "@board.tst";
    ASSERT_EQ(email100.size(), 100u);
    EXPECT_EQ(m_pDb->AddUser(email100, "F", "L", "pw", 0, 0, 0), RESULT_SUCCESS);
    EXPECT_EQ(ReadUsers().back()["EMAIL"], email100);

    const auto before = Fields(ReadUsers());
    const size_t count = m_pDb->m_Users.GetCount();
    // White space around the address goes before the length test and the existence test.
    const struct {
        std::string email;
        int32_t result;
    } refused[] = {
        {"x" + email100, RESULT_TOO_LONG},
        {"  x" + email100 + "  ", RESULT_TOO_LONG},
        {" " + email100 + "\t", RESULT_ALREADY_EXISTS},
        {email100 + " ", RESULT_ALREADY_EXISTS},
        {" admin@board.test", RESULT_ALREADY_EXISTS},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(m_pDb->AddUser(c.email, "F", "L", "pw", 0, 0, 0), c.result) << c.email;
    }
    EXPECT_EQ(Fields(ReadUsers()), before);
    EXPECT_EQ(m_pDb->m_Users.GetCount(), count);

    // Names longer than their fields: memory holds what the table holds, cut and trimmed.
    const std::string first25 = "Maximilian-Alexander-Bob";
    ASSERT_EQ(m_pDb->AddUser(" long@x ", first25 + "  ", " " + first25, "pw", 0, 0, 0),
              RESULT_SUCCESS);
    const TableRecord r = ReadUsers().back();
    EXPECT_EQ(r["EMAIL"], Padded("long@x", 100));
    EXPECT_EQ(r["FNAME"], first25.substr(0, 20));
    EXPECT_EQ(r["LNAME"], (" " + first25).substr(0, 20));
    const CUserInfo* u = m_pDb->m_Users.FindByEmail("long@x");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->GetFName(), first25.substr(0, 20));
    EXPECT_EQ(u->GetLName(), first25.substr(0, 19));
}

TEST_F(BoardUsersTest, AddUserOfAnExistingOrDeletedUser) {
    const auto before = Fields(ReadUsers());
    EXPECT_EQ(m_pDb->AddUser("BOB@board.test", "B", "B", "pw", 0, 0, 0), RESULT_ALREADY_EXISTS);
    EXPECT_EQ(Fields(ReadUsers()), before);

    ASSERT_EQ(m_pDb->DeleteUser("bob@board.test"), RESULT_SUCCESS);
    // After DeleteUser the address can be added again. Memory then holds a single entry for it,
    // not marked deleted, with the new name, at the end of the list.
    ASSERT_EQ(m_pDb->AddUser("Bob@Board.test", "Robert", "Brown", "pw", 0, 0, 0), RESULT_SUCCESS);
    int found = 0;
    for (const auto& u : m_pDb->m_Users) {
        if (EqualsNoCase(u->GetEmail(), "bob@board.test")) {
            ++found;
            EXPECT_EQ(u->GetFName(), "Robert");
            EXPECT_EQ(u->IsDeleted(), 0);
        }
    }
    EXPECT_EQ(found, 1);
    EXPECT_EQ((*std::prev(m_pDb->m_Users.end()))->GetFName(), "Robert");
}

// Bob's record gets a 2000-character info before the delete. After the delete, the three remaining
// records keep their order and none is merely marked deleted.
TEST_F(BoardUsersTest, DeleteUserRemovesTheRecordAndMarksMemory) {
    ASSERT_EQ(m_pDb->UpdateUserInfo("bob@board.test", 0, std::string(2000, 'm')), RESULT_SUCCESS);
    ASSERT_EQ(m_pDb->AddUser("cy@x", "Cy", "C", "pw", 0, 0, 0), RESULT_SUCCESS);
    m_pClock->Set(kStartTime + 70);
    EXPECT_EQ(m_pDb->DeleteUser("BOB@board.test"), RESULT_SUCCESS);
    const std::vector<TableRecord> users = ReadUsers();
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0]["EMAIL"], Padded(kAdmin, 100));
    EXPECT_EQ(users[1]["FNAME"], Padded("*~*DEPARTMENT*~*", 20));
    EXPECT_EQ(users[2]["EMAIL"], Padded("cy@x", 100));
    for (const TableRecord& r : users) {
        EXPECT_FALSE(r.deleted);
    }
    // Memory keeps Bob, marked USER_DELETED and stamped with the time of the delete.
    const CUserInfo* bob = m_pDb->m_Users.FindByEmail("bob@board.test");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->IsDeleted(), USER_DELETED);
    EXPECT_EQ(bob->GetLastModified(), kStartTime + 70);
    // The record is gone although the marked user is still in memory.
    EXPECT_EQ(m_pDb->DeleteUser("bob@board.test"), RESULT_NOT_FOUND);
}

TEST_F(BoardUsersTest, ChangeUserNameCutsTableAndMemoryAlike) {
    // first25 has 25 characters. Both the table and memory keep the first 20.
    const std::string first25 = "Abcdefghijklmnopqrstuvwxy";
    m_pClock->Set(kStartTime + 5);
    ASSERT_EQ(m_pDb->ChangeUserName("bob@board.test", first25, " Smith "), RESULT_SUCCESS);
    const std::vector<TableRecord> users = ReadUsers();
    const TableRecord& r = users.at(IndexOf(users, "bob@board.test"));
    EXPECT_EQ(r["FNAME"], first25.substr(0, 20));
    EXPECT_EQ(r["LNAME"], Padded(" Smith", 20));
    const CUserInfo* bob = m_pDb->m_Users.FindByEmail("bob@board.test");
    EXPECT_EQ(bob->GetFName(), first25.substr(0, 20));
    // The table keeps the leading blank of " Smith ", while memory holds the trimmed "Smith".
    EXPECT_EQ(bob->GetLName(), "Smith");
    EXPECT_EQ(bob->GetLastModified(), kStartTime + 5);
    // A load gives the same names.
    Reopen();
    m_pDb->LoadAll();
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("bob@board.test")->GetFName(), first25.substr(0, 20));
}

TEST_F(BoardUsersTest, TheDepartmentMarkerIsNoFirstName) {
    const std::vector<TableRecord> before = ReadUsers();
    // The department marker is refused with RESULT_ERROR after trimming and ignoring case, by both
    // AddUser and ChangeUserName, and neither writes anything.
    for (const char* name : {"*~*DEPARTMENT*~*", " *~*department*~* ", "\t*~*DePartMent*~*  "}) {
        EXPECT_EQ(m_pDb->AddUser("mark@board.test", name, "L", "pw", 0, 0, 0), RESULT_ERROR)
            << name;
        EXPECT_EQ(m_pDb->ChangeUserName("bob@board.test", name, "L"), RESULT_ERROR) << name;
    }
    EXPECT_EQ(Fields(ReadUsers()), Fields(before));
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("mark@board.test"), nullptr);
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("bob@board.test")->GetFName(), "Bob");
    // Only the marker itself: a name that holds it among other characters is a name.
    EXPECT_EQ(m_pDb->ChangeUserName("bob@board.test", "x*~*DEPARTMENT*~*", "L"), RESULT_SUCCESS);
    EXPECT_EQ(m_pDb->AddUser("mark@board.test", "*~*DEPARTMENT*~*x", "L", "pw", 0, 0, 0),
              RESULT_SUCCESS);
}

// "*~*DEPARTMENT*~*" has 16 characters. "*~*DEPARTMENT*~*    X" has 21, so the 20-character field
// would keep the marker and four blanks, which a load trims to the marker. Such names are refused.
TEST_F(BoardUsersTest, AFirstNameWhoseFieldWouldHoldTheMarkerIsRefused) {
    const std::vector<TableRecord> before = ReadUsers();
    // The field keeps 20 characters; the load trims them and ignores letter case.
    for (const char* name :
         {"*~*DEPARTMENT*~*    X", "  *~*department*~*  Z", "*~*Department*~*\t\t\t\tTail",
          " *~*DEPARTMENT*~*   "
          "more than the field"}) {
        EXPECT_EQ(m_pDb->AddUser("mark@board.test", name, "L", "pw", 0, 0, 0), RESULT_ERROR)
            << name;
        EXPECT_EQ(m_pDb->ChangeUserName("bob@board.test", name, "L"), RESULT_ERROR) << name;
    }
    EXPECT_EQ(Fields(ReadUsers()), Fields(before));
    // No user was read as a department: the count stays at the one department from SetUp.
    m_pDb->LoadAll();
    EXPECT_EQ(m_pDb->m_Departments.GetCount(), 1u);
    ASSERT_NE(m_pDb->m_Users.FindByEmail("bob@board.test"), nullptr);
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("bob@board.test")->GetFName(), "Bob");
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("mark@board.test"), nullptr);

    // The twentieth character not blank: the field holds a name, not the marker.
    const std::string name20 = "*~*DEPARTMENT*~*   X";
    ASSERT_EQ(name20.size(), 20u);
    EXPECT_EQ(m_pDb->AddUser("mark@board.test", name20 + "tail", "L", "pw", 0, 0, 0),
              RESULT_SUCCESS);
    EXPECT_EQ(m_pDb->ChangeUserName("bob@board.test", name20, "L"), RESULT_SUCCESS);
    m_pDb->LoadAll();
    EXPECT_EQ(m_pDb->m_Departments.GetCount(), 1u);
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("mark@board.test")->GetFName(), name20);
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("bob@board.test")->GetFName(), name20);
}

// A 10-character DEPTID field holds -999999999 and 2147483647 but not the 11 characters of
// -1000000000 or INT32_MIN. AddUser and UpdateUserInfo both refuse such ids. An e-mail that trims
// to nothing is refused as well.
TEST_F(BoardUsersTest, AddUserRefusesAnEmptyEmailAndIdsTheDepartmentFieldCannotHold) {
    const auto before = Fields(ReadUsers());
    const size_t count = m_pDb->m_Users.GetCount();
    const struct {
        std::string email;
        int32_t deptId;
    } refused[] = {
        {"", 0},
        {"   ", 0},
        {" \t\r\n", 0},
        {"low@board.test", -1'000'000'000},
        {"min@board.test", INT32_MIN},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE("\"" + c.email + "\" " + std::to_string(c.deptId));
        EXPECT_EQ(m_pDb->AddUser(c.email, "F", "L", "pw", 0, 0, c.deptId), RESULT_ERROR);
        // Department id 0 fits the field, so UpdateUserInfo succeeds in the e-mail-only cases.
        EXPECT_EQ(m_pDb->UpdateUserInfo("bob@board.test", c.deptId, "info"),
                  c.deptId == 0 ? RESULT_SUCCESS : RESULT_ERROR);
    }
    EXPECT_EQ(m_pDb->m_Users.GetCount(), count);
    EXPECT_EQ(m_pDb->m_Users.FindByEmail(""), nullptr);

    // At the limits the field holds the id, and memory holds what the table holds.
    for (const int32_t id : {-999'999'999, INT32_MAX}) {
        const std::string email = "id" + std::to_string(id) + "@board.test";
        ASSERT_EQ(m_pDb->AddUser(email, "F", "L", "pw", 0, 0, id), RESULT_SUCCESS) << id;
        ASSERT_EQ(m_pDb->UpdateUserInfo("bob@board.test", id, "info"), RESULT_SUCCESS) << id;
        const std::vector<TableRecord> users = ReadUsers();
        EXPECT_EQ(users.at(IndexOf(users, email))["DEPTID"], Number(id, 10));
        EXPECT_EQ(users.at(IndexOf(users, "bob@board.test"))["DEPTID"], Number(id, 10));
    }
    // After a fresh load, memory holds the ids that the table holds.
    m_pDb->LoadAll();
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("id-999999999@board.test")->GetDeptId(), -999'999'999);
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("id2147483647@board.test")->GetDeptId(), INT32_MAX);
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("bob@board.test")->GetDeptId(), INT32_MAX);
    EXPECT_EQ(before.size() + 2, ReadUsers().size());
}

TEST_F(BoardUsersTest, SetUserStatusWritesUserRecordMemoryAndHistory) {
    // 100 characters; the first 80 end in two blanks.
    const std::string message = std::string(78, 'm') + "  " + std::string(20, 'z');
    m_pClock->Set(kStartTime + 100);
    ASSERT_EQ(m_pDb->SetUserStatus("Bob@Board.Test", 5, message, "Calendar Event", 0),
              RESULT_SUCCESS);
    std::vector<TableRecord> users = ReadUsers();
    const TableRecord& r = users.at(IndexOf(users, "bob@board.test"));
    // The table's STATUS is "T" or "F", so status 5 reads as "T" there, while memory keeps 5.
    EXPECT_EQ(r["STATUS"], "T");
    EXPECT_EQ(r["MESSAGE"], message.substr(0, 80));
    EXPECT_EQ(r["DATETIME"], Number(kStartTime + 100, 10));
    const CUserInfo* bob = m_pDb->m_Users.FindByEmail("bob@board.test");
    EXPECT_EQ(bob->GetStatus(), 5);
    EXPECT_EQ(bob->GetMessage(), std::string(78, 'm'));
    EXPECT_EQ(bob->GetDateTime(), kStartTime + 100);

    const std::vector<TableRecord> history = ReadHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["EMAIL"], Padded("Bob@Board.Test", 100));  // as the request gave it
    EXPECT_EQ(history[0]["STATUS"], "T");
    EXPECT_EQ(history[0]["MESSAGE"], message.substr(0, 80));
    EXPECT_EQ(history[0]["DATETIME"], Number(kStartTime + 100, 10));
    // "Calendar Event" as source gives change code "C".
    EXPECT_EQ(history[0]["CHANGE"], "C");

    // The user's own address as source gives the empty code, which the one-character CHANGE field
    // stores as a blank.
    ASSERT_EQ(m_pDb->SetUserStatus("bob@board.test", 0, "", "bob@board.test", 0), RESULT_SUCCESS);
    users = ReadUsers();
    EXPECT_EQ(users.at(IndexOf(users, "bob@board.test"))["STATUS"], "F");
    EXPECT_EQ(bob->GetStatus(), 0);
    ASSERT_EQ(ReadHistory().size(), 2u);
    EXPECT_EQ(ReadHistory()[1]["STATUS"], "F");
    EXPECT_EQ(ReadHistory()[1]["CHANGE"], " ");
}

// A time of 0 or below is replaced by the clock's time. A positive time is stored as given, in the
// user record, in memory and in history alike.
TEST_F(BoardUsersTest, SetUserStatusDateTime) {
    struct Case {
        int32_t given;
        int32_t stored;
    };
    const Case cases[] = {{0, kStartTime + 7}, {-5, kStartTime + 7}, {1, 1}, {1234567, 1234567}};
    m_pClock->Set(kStartTime + 7);
    for (const Case& c : cases) {
        ASSERT_EQ(m_pDb->SetUserStatus(kAdmin, 1, "", kAdmin, c.given), RESULT_SUCCESS);
        const std::vector<TableRecord> users = ReadUsers();
        EXPECT_EQ(users[0]["DATETIME"], Number(c.stored, 10)) << c.given;
        EXPECT_EQ(m_pDb->m_Users.FindByEmail(kAdmin)->GetDateTime(), c.stored) << c.given;
        EXPECT_EQ(ReadHistory().back()["DATETIME"], Number(c.stored, 10)) << c.given;
    }
}

TEST_F(BoardUsersTest, SetUserStatusWithoutStatusHistoryAppendsNothing) {
    g_Settings.m_bStatusHistory = 0;
    ASSERT_EQ(m_pDb->SetUserStatus(kAdmin, 1, "in", kAdmin, 0), RESULT_SUCCESS);
    EXPECT_EQ(ReadUsers()[0]["STATUS"], "T");
    EXPECT_EQ(m_pDb->m_Users.FindByEmail(kAdmin)->GetStatus(), 1);
    EXPECT_TRUE(ReadHistory().empty());
    // Read at the moment of the change: switching it back on takes effect at once.
    g_Settings.m_bStatusHistory = 1;
    ASSERT_EQ(m_pDb->SetUserStatus(kAdmin, 0, "out", kAdmin, 0), RESULT_SUCCESS);
    EXPECT_EQ(ReadHistory().size(), 1u);
}

// The source checks run in order. The user's e-mail, ignoring case but not blanks, gives "".
// "Calendar Event" ignoring case gives "C". "Auto Check IN" or "Auto Check OUT" ignoring case
// gives "A". A source that starts with "(Remote)" in exactly that case gives "M". Anything else
// gives "R".
TEST(StatusChangeCodeTest, FirstMatchingRuleWins) {
    struct Case {
        const char* source;
        const char* code;
    };
    const Case cases[] = {
        {"bob@board.test", ""},    {"BOB@Board.TEST", ""},  {" bob@board.test", "R"},
        {"Calendar Event", "C"},   {"calendar event", "C"}, {"Calendar Events", "R"},
        {"Auto Check IN", "A"},    {"AUTO CHECK OUT", "A"}, {"auto check in", "A"},
        {"Auto Check", "R"},       {"(Remote) Alice", "M"}, {"(Remote)", "M"},
        {"(remote) Alice", "R"},   {"Alice (Remote)", "R"}, {"", "R"},
        {"admin@board.test", "R"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetStatusChangeCode(c.source, "bob@board.test"), c.code) << c.source;
    }
    // Rule 1 comes first even for a user whose e-mail looks like another rule's text.
    EXPECT_EQ(GetStatusChangeCode("calendar event", "Calendar Event"), "");
}

// The empty code of a user's own change reaches the table as a single blank.
TEST_F(BoardUsersTest, ChangeCodesReachTheHistoryTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"BOB@board.test", " "}, {"calendar event", "C"}, {"AUTO CHECK OUT", "A"},
        {"(Remote) Ann", "M"},   {"(remote) Ann", "R"},   {"", "R"}};
    for (const auto& [source, code] : cases) {
        ASSERT_EQ(m_pDb->SetUserStatus("bob@board.test", 1, "", source, 0), RESULT_SUCCESS);
        EXPECT_EQ(ReadHistory().back()["CHANGE"], code) << source;
    }
}

// Only bits 0 and 1 are set from the flags, and the others are kept. "67" (64+3) with 0,0 gives
// 64, "64" with 9,-2 gives 67, and an empty field reads as 0, so 0,1 gives 2.
TEST_F(BoardUsersTest, ModifyRightsKeepsOtherBits) {
    struct Case {
        const char* before;
        int32_t admin;
        int32_t receptionist;
        int32_t after;
    };
    const Case cases[] = {
        {"3", 1, 0, 1}, {"0", 1, 1, 3}, {"67", 0, 0, 64}, {"64", 9, -2, 67}, {"", 0, 1, 2},
    };
    for (const Case& c : cases) {
        WriteUserField(1, "settings", c.before);
        ASSERT_EQ(m_pDb->ModifyRights(kAdmin, c.admin, c.receptionist), RESULT_SUCCESS);
        EXPECT_EQ(ReadUsers()[0]["SETTINGS"], Number(c.after, 10)) << c.before;
    }
    // Memory changes the two bits of its own value.
    CUserInfo* admin = m_pDb->m_Users.FindByEmail(kAdmin);
    // 0x8001 with admin 0 and receptionist 1 clears bit 0 and sets bit 1, which gives 0x8002.
    admin->SetSettings(0x8001);
    m_pClock->Set(kStartTime + 3);
    ASSERT_EQ(m_pDb->ModifyRights(kAdmin, 0, 1), RESULT_SUCCESS);
    EXPECT_EQ(admin->GetSettings(), 0x8002);
    EXPECT_EQ(admin->GetLastModified(), kStartTime + 3);
}

// INFOVER counts up by one, with an empty field read as 0. A value above 32767 starts again at 1:
// 32767 becomes 32768, but 32768 and 40000 become 1.
TEST_F(BoardUsersTest, UpdateUserInfoCountsVersionsAndWraps) {
    struct Case {
        const char* before;
        const char* after;
    };
    const Case cases[] = {{"0", "1"},         {"", "1"},      {"41", "42"},
                          {"32767", "32768"}, {"32768", "1"}, {"40000", "1"}};
    for (const Case& c : cases) {
        WriteUserField(1, "infover", c.before);
        // Moving the clock on each round shows that GetInfoModified follows the latest update.
        m_pClock->Set(m_pClock->Get() + 1);
        ASSERT_EQ(m_pDb->UpdateUserInfo(kAdmin, 34000, "  desk 12  "), RESULT_SUCCESS);
        const TableRecord r = ReadUsers()[0];
        EXPECT_EQ(r["INFOVER"], Number(std::stol(c.after), 10)) << c.before;
        EXPECT_EQ(r["DEPTID"], Number(34000, 10));
        // The info is stored with its surrounding blanks, untrimmed.
        EXPECT_EQ(r["USERINFO"], "  desk 12  ");
        const CUserInfo* admin = m_pDb->m_Users.FindByEmail(kAdmin);
        EXPECT_EQ(admin->GetInfoVer(), std::stol(c.after));
        EXPECT_EQ(admin->GetUserInfo(), "  desk 12  ");
        EXPECT_EQ(admin->GetDeptId(), 34000);
        EXPECT_EQ(admin->GetInfoModified(), m_pClock->Get());
    }
}

// Records 3 and 4 both carry Bob's address. Each gets its own next INFOVER (5 becomes 6, 32768
// becomes 1), and both get the same info and department.
TEST_F(BoardUsersTest, UpdateUserInfoChangesEveryMatchingRecord) {
    // A second record of the same e-mail: the first user is marked deleted in memory, so the
    // table gets the record again.
    m_pDb->m_Users.FindByEmail("bob@board.test")->SetDeleted();
    ASSERT_EQ(m_pDb->AddUser("BOB@board.test", "Bob", "Two", "pw", 0, 0, 0), RESULT_SUCCESS);
    std::vector<TableRecord> users = ReadUsers();
    ASSERT_EQ(users.size(), 4u);
    WriteUserField(3, "infover", "5");
    WriteUserField(4, "infover", "32768");
    ASSERT_EQ(m_pDb->UpdateUserInfo("bob@board.TEST", 9, "both"), RESULT_SUCCESS);
    users = ReadUsers();
    EXPECT_EQ(users[2]["INFOVER"], Number(6, 10));
    EXPECT_EQ(users[3]["INFOVER"], Number(1, 10));
    EXPECT_EQ(users[2]["USERINFO"], "both");
    EXPECT_EQ(users[3]["USERINFO"], "both");
    EXPECT_EQ(users[2]["DEPTID"], Number(9, 10));
    EXPECT_EQ(users[3]["DEPTID"], Number(9, 10));
    EXPECT_EQ(users[0]["USERINFO"], "");
    EXPECT_EQ(users[1]["FNAME"], Padded("*~*DEPARTMENT*~*", 20));
    const CUserInfo* bob = m_pDb->m_Users.FindByEmail("bob@board.test");
    // Memory holds the value of the last matching record, which is 1 here.
    EXPECT_EQ(bob->GetInfoVer(), 1);  // the later record's value
    EXPECT_EQ(bob->GetUserInfo(), "both");
}

// Each case resets the stored digest in table and memory. The old password matches ignoring case.
// The reset value counts only when reset is allowed, compared whole and ignoring case. An empty
// reset value matches nothing.
TEST_F(BoardUsersTest, ChangeUserPassword) {
    const int32_t stored = Digest("secret");
    struct Case {
        const char* newPassword;
        const char* oldPassword;
        int32_t resetAllowed;
        const char* resetValue;
        int32_t result;
    };
    const Case cases[] = {
        {"n1", "secret", 0, "", RESULT_SUCCESS},
        {"n2", "SeCrEt", 0, "", RESULT_SUCCESS},
        {"n3", "wrong", 0, "", RESULT_WRONG_PASSWORD},
        {"n4", "wrong", 1, "", RESULT_WRONG_PASSWORD},
        {"n5", "", 1, "", RESULT_WRONG_PASSWORD},
        {"n6", "ResetValue12", 1, "ResetValue12", RESULT_SUCCESS},
        {"n7", "RESETVALUE12", 1, "ResetValue12", RESULT_SUCCESS},
        {"n8", "ResetValue12", 0, "ResetValue12", RESULT_WRONG_PASSWORD},
        {"n9", "ResetValue1", 1, "ResetValue12", RESULT_WRONG_PASSWORD},
    };
    for (const Case& c : cases) {
        WriteUserField(1, "password", std::to_string(stored));
        CUserInfo* admin = m_pDb->m_Users.FindByEmail(kAdmin);
        admin->SetPassword(stored);
        m_pDb->m_strPasswordReset = c.resetValue;
        EXPECT_EQ(m_pDb->ChangeUserPassword(kAdmin, c.newPassword, c.oldPassword, c.resetAllowed),
                  c.result)
            << c.newPassword;
        // On failure both the table and memory keep the old digest.
        const int32_t expected = c.result == RESULT_SUCCESS ? Digest(c.newPassword) : stored;
        EXPECT_EQ(ReadUsers()[0]["PASSWORD"], Number(expected, 8)) << c.newPassword;
        EXPECT_EQ(admin->GetPassword(), expected) << c.newPassword;
    }
    EXPECT_EQ(m_pDb->ChangeUserPassword("nobody@x", "a", "secret", 1), RESULT_NOT_FOUND);
}

// An empty password is stored as 0. An empty old password matches only while that stays the stored
// value, and "NOT SET" then matches "now set" ignoring case.
TEST_F(BoardUsersTest, AnEmptyPasswordIsAcceptedOnlyWhenItIsTheStoredOne) {
    ASSERT_EQ(m_pDb->AddUser("empty@x", "E", "X", "", 0, 0, 0), RESULT_SUCCESS);
    EXPECT_EQ(ReadUsers().back()["PASSWORD"], Number(0, 8));
    EXPECT_EQ(m_pDb->ChangeUserPassword("empty@x", "now set", "", 0), RESULT_SUCCESS);
    EXPECT_EQ(m_pDb->ChangeUserPassword("empty@x", "again", "", 0), RESULT_WRONG_PASSWORD);
    EXPECT_EQ(m_pDb->ChangeUserPassword("empty@x", "again", "NOW SET", 0), RESULT_SUCCESS);
}
