// Tests of the department operations: department records of the user table, ids from 34000,
// the users of a deleted department, renames, and the departments in memory.
#include <gtest/gtest.h>

#include <climits>

#include "tests/server/BoardFixture.h"

namespace {

const std::string kMarker = "*~*DEPARTMENT*~*";

class BoardDepartmentsTest : public BoardFixture {
protected:
    // Every test starts from a built database whose only user record is the admin.
    void SetUp() override {
        BoardFixture::SetUp();
        Build();
    }

    // Returns -1 when the add fails, and the failed expectation names the department.
    int32_t Add(const std::string& name) {
        int32_t id = -1;
        EXPECT_EQ(m_pDb->AddDepartment(name, id), RESULT_SUCCESS) << name;
        return id;
    }

    // The department records of the table: (message, deptid) in table order.
    std::vector<std::pair<std::string, std::string>> DepartmentRecords() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const TableRecord& r : ReadUsers()) {
            // FNAME is a 20-character field, so the marker is compared padded with blanks to that
            // width.
            if (r["FNAME"] == Padded(kMarker, 20)) {
                out.emplace_back(r["MESSAGE"], r["DEPTID"]);
            }
        }
        return out;
    }
};

}  // namespace

// The database was just built with only the admin record, so the first added department becomes
// the table's second record (index 1) and takes the base id 34000. The department record leaves
// every user field blank, keeps the marker in FNAME and the name in MESSAGE, and copies the fake
// clock's time into the in-memory department. The next id follows as 34001.
TEST_F(BoardDepartmentsTest, AddDepartmentWritesADepartmentRecord) {
    m_pClock->Set(kStartTime + 4);
    const int32_t id = Add("Sales");
    EXPECT_EQ(id, 34000);
    const std::vector<TableRecord> users = ReadUsers();
    ASSERT_EQ(users.size(), 2u);
    const TableRecord& r = users[1];
    EXPECT_EQ(r["EMAIL"], Padded("", 100));
    EXPECT_EQ(r["FNAME"], Padded(kMarker, 20));
    EXPECT_EQ(r["LNAME"], Padded("", 20));
    EXPECT_EQ(r["PASSWORD"], Padded("", 8));
    EXPECT_EQ(r["DEPTID"], Number(34000, 10));
    EXPECT_EQ(r["STATUS"], " ");
    EXPECT_EQ(r["MESSAGE"], Padded("Sales", 80));
    EXPECT_EQ(r["DATETIME"], Padded("", 10));
    EXPECT_EQ(r["SETTINGS"], Padded("", 10));
    EXPECT_EQ(r["INFOVER"], Padded("", 10));
    EXPECT_EQ(r["USERINFO"], "");

    ASSERT_EQ(m_pDb->m_Departments.GetCount(), 1u);
    const CDepartment& d = **m_pDb->m_Departments.begin();
    EXPECT_EQ(d.GetName(), "Sales");
    EXPECT_EQ(d.GetId(), 34000);
    EXPECT_EQ(d.GetLastModified(), kStartTime + 4);
    EXPECT_EQ(Add("Support"), 34001);
}

TEST_F(BoardDepartmentsTest, NameLengthAndExistence) {
    // The id starts at 77 so the test can show that failed adds leave it alone. A name of exactly
    // 80 characters is accepted; 81 is refused.
    int32_t id = 77;
    const std::string name80(80, 'n');
    EXPECT_EQ(m_pDb->AddDepartment(name80, id), RESULT_SUCCESS);
    EXPECT_EQ(id, 34000);
    id = 77;
    EXPECT_EQ(m_pDb->AddDepartment(name80 + "n", id), RESULT_TOO_LONG);
    Add("Sales");
    // Leading blanks count toward the limit: 81 blanks plus "Sales" is 86 characters and is
    // refused before any comparison with the existing "Sales".
    EXPECT_EQ(m_pDb->AddDepartment(std::string(81, ' ') + "Sales", id), RESULT_TOO_LONG);
    // Names are compared without regard to case, so "sales" and "SALES" both collide with "Sales".
    EXPECT_EQ(m_pDb->AddDepartment("sales", id), RESULT_ALREADY_EXISTS);
    EXPECT_EQ(m_pDb->AddDepartment("SALES", id), RESULT_ALREADY_EXISTS);
    EXPECT_EQ(id, 77);  // written only on success
    // Two records: the 80-character name and "Sales". None of the refused calls added a record.
    EXPECT_EQ(DepartmentRecords().size(), 2u);
    EXPECT_EQ(m_pDb->m_Departments.GetCount(), 2u);
}

TEST_F(BoardDepartmentsTest, ANameFramedByBlanksIsComparedAsGiven) {
    Add("Sales");
    // "  Sales " does not collide with "Sales": the blanks are kept for the comparison. The record
    // stores the name with its blanks, while the department in memory is named "Sales".
    const int32_t id = Add("  Sales ");
    EXPECT_EQ(id, 34001);
    const auto records = DepartmentRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].first, Padded("  Sales ", 80));
    EXPECT_EQ(m_pDb->m_Departments.FindById(id, 0)->GetName(), "Sales");
}

TEST_F(BoardDepartmentsTest, ADeletedNameMayBeAddedAgainWithANewId) {
    const int32_t sales = Add("Sales");
    ASSERT_EQ(m_pDb->DeleteDepartment(sales), RESULT_SUCCESS);
    // Once "Sales" is deleted, its name is free again, but the new department gets the next id,
    // 34001, not the old one.
    EXPECT_EQ(Add("sales"), 34001);
}

TEST_F(BoardDepartmentsTest, IdsAfterADeleteAndAfterAReload) {
    EXPECT_EQ(Add("A"), 34000);
    EXPECT_EQ(Add("B"), 34001);
    ASSERT_EQ(m_pDb->DeleteDepartment(34000), RESULT_SUCCESS);
    EXPECT_EQ(Add("C"), 34002);  // the deleted department keeps its id until the next load
    m_pDb->LoadAll();
    // After the reload the freed id 34000 is handed out first. The next add then skips the ids in
    // use (34001, 34002) and takes 34003.
    EXPECT_EQ(Add("D"), 34000);
    EXPECT_EQ(Add("E"), 34003);
    const auto records = DepartmentRecords();
    // A's record no longer appears. The records run B, C, D, E in table order, so D sits after C
    // even though it has the lowest id.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], std::make_pair(Padded("B", 80), Number(34001, 10)));
    EXPECT_EQ(records[1], std::make_pair(Padded("C", 80), Number(34002, 10)));
    EXPECT_EQ(records[2], std::make_pair(Padded("D", 80), Number(34000, 10)));
    EXPECT_EQ(records[3], std::make_pair(Padded("E", 80), Number(34003, 10)));
}

TEST_F(BoardDepartmentsTest, DeleteDepartmentMovesItsUsersToNoDepartment) {
    const int32_t sales = Add("Sales");
    const int32_t support = Add("Support");
    for (const char* e : {"a@x", "b@x", "c@x"}) {
        ASSERT_EQ(m_pDb->AddUser(e, "U", "X", "pw", 0, 0, sales), RESULT_SUCCESS);
    }
    ASSERT_EQ(m_pDb->AddUser("d@x", "D", "X", "pw", 0, 0, support), RESULT_SUCCESS);
    m_pClock->Set(kStartTime + 60);
    EXPECT_EQ(m_pDb->DeleteDepartment(sales), RESULT_SUCCESS);

    const std::vector<TableRecord> users = ReadUsers();
    // The Sales record is gone, which leaves six records. Its three users stay live records with
    // their DEPTID set to 0.
    ASSERT_EQ(users.size(), 6u);  // admin, Support, a, b, c, d
    EXPECT_EQ(users[1]["MESSAGE"], Padded("Support", 80));
    for (size_t i = 2; i <= 4; ++i) {
        EXPECT_EQ(users[i]["DEPTID"], Number(0, 10)) << i;
        EXPECT_FALSE(users[i].deleted);
    }
    EXPECT_EQ(users[5]["DEPTID"], Number(support, 10));
    for (const char* e : {"a@x", "b@x", "c@x"}) {
        const CUserInfo* u = m_pDb->m_Users.FindByEmail(e);
        EXPECT_EQ(u->GetDeptId(), 0);
        EXPECT_EQ(u->GetLastModified(), kStartTime + 60);
    }
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("d@x")->GetDeptId(), support);
    // d@x keeps its older timestamp: only users that were actually moved are stamped with the
    // clock's time.
    EXPECT_LT(m_pDb->m_Users.FindByEmail("d@x")->GetLastModified(), kStartTime + 60);
    // With 1 as the second argument the deleted department is still found, flagged and stamped.
    // With 0 it is not found, yet it still counts toward GetCount. A second delete of the same id
    // reports that it was not found.
    const CDepartment* d = m_pDb->m_Departments.FindById(sales, 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->IsDeleted(), 1);
    EXPECT_EQ(d->GetLastModified(), kStartTime + 60);
    EXPECT_EQ(m_pDb->m_Departments.FindById(sales, 0), nullptr);
    EXPECT_EQ(m_pDb->m_Departments.GetCount(), 2u);
    EXPECT_EQ(m_pDb->DeleteDepartment(sales), RESULT_NOT_FOUND);
}

TEST_F(BoardDepartmentsTest, DeleteOfAnIdWithoutDepartmentStillMovesTheUsers) {
    ASSERT_EQ(m_pDb->AddUser("a@x", "A", "X", "pw", 0, 0, 555), RESULT_SUCCESS);
    ASSERT_EQ(m_pDb->AddUser("b@x", "B", "X", "pw", 0, 0, 555), RESULT_SUCCESS);
    // There is no department 555, so the call reports not found, but the users that carried 555
    // are still moved to 0 in both the table and memory.
    EXPECT_EQ(m_pDb->DeleteDepartment(555), RESULT_NOT_FOUND);
    const std::vector<TableRecord> users = ReadUsers();
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[1]["DEPTID"], Number(0, 10));
    EXPECT_EQ(users[2]["DEPTID"], Number(0, 10));
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("a@x")->GetDeptId(), 0);
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("b@x")->GetDeptId(), 0);
}

TEST_F(BoardDepartmentsTest, DeleteOfZeroStampsEveryUserWithoutDepartment) {
    Add("Sales");
    ASSERT_EQ(m_pDb->AddUser("a@x", "A", "X", "pw", 0, 0, 0), RESULT_SUCCESS);
    ASSERT_EQ(m_pDb->AddUser("s@x", "S", "X", "pw", 0, 0, 34000), RESULT_SUCCESS);
    m_pClock->Set(kStartTime + 500);
    // Deleting 0 finds no department, yet every user already at 0, the admin included, gets the
    // new timestamp in memory. The user of 34000 is untouched, and the Sales record stays.
    EXPECT_EQ(m_pDb->DeleteDepartment(0), RESULT_NOT_FOUND);
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("admin@board.test")->GetLastModified(), kStartTime + 500);
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("a@x")->GetLastModified(), kStartTime + 500);
    EXPECT_LT(m_pDb->m_Users.FindByEmail("s@x")->GetLastModified(), kStartTime + 500);
    EXPECT_EQ(DepartmentRecords().size(), 1u);
}

TEST_F(BoardDepartmentsTest, DeleteThatChangesNoRecordWritesNothing) {
    const int32_t sales = Add("Sales");
    ASSERT_EQ(m_pDb->AddUser("a@x", "A", "X", "pw", 0, 0, 0), RESULT_SUCCESS);
    ASSERT_EQ(m_pDb->AddUser("s@x", "S", "X", "pw", 0, 0, sales), RESULT_SUCCESS);
    // Gives a@x a memo, so the memo file exists and its state can be captured below.
    ASSERT_EQ(m_pDb->UpdateUserInfo("a@x", 0, "a memo"), RESULT_SUCCESS);
    const FileState table = StateOf(m_pDb->m_strUserTable);
    const FileState memo = StateOf(m_pDb->m_strUserMemo);
    // No department and no user has these ids; users of 0 keep the 0 they have.
    for (const int32_t id : {sales + 1, 555, -1, INT32_MIN, 0}) {
        EXPECT_EQ(m_pDb->DeleteDepartment(id), RESULT_NOT_FOUND) << id;
        // A FileState compares inode, both file times and the bytes, so even a rewrite with
        // identical contents would fail here. That includes 0, whose users already hold 0.
        EXPECT_EQ(StateOf(m_pDb->m_strUserTable), table) << id;
        EXPECT_EQ(StateOf(m_pDb->m_strUserMemo), memo) << id;
    }
    EXPECT_EQ(DepartmentRecords().size(), 1u);
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("s@x")->GetDeptId(), sales);
    // The real delete still works after all the no-op calls and takes away the only department
    // record.
    EXPECT_EQ(m_pDb->DeleteDepartment(sales), RESULT_SUCCESS);
    EXPECT_TRUE(DepartmentRecords().empty());
}

TEST_F(BoardDepartmentsTest, Rename) {
    const int32_t sales = Add("Sales");
    const int32_t support = Add("Support");
    const int32_t gone = Add("Gone");
    ASSERT_EQ(m_pDb->DeleteDepartment(gone), RESULT_SUCCESS);

    m_pClock->Set(kStartTime + 80);
    // A rename that only changes case is allowed against the department's own name. It stamps the
    // department with the clock's time.
    EXPECT_EQ(m_pDb->RenameDepartment(sales, "SALES"), RESULT_SUCCESS);
    EXPECT_EQ(m_pDb->m_Departments.FindById(sales, 0)->GetName(), "SALES");
    EXPECT_EQ(m_pDb->m_Departments.FindById(sales, 0)->GetLastModified(), kStartTime + 80);
    EXPECT_EQ(m_pDb->RenameDepartment(sales, "support"), RESULT_ALREADY_EXISTS);
    EXPECT_EQ(m_pDb->RenameDepartment(sales, std::string(81, 'x')), RESULT_TOO_LONG);
    // "gone" only matches the deleted department "Gone", so the rename is allowed. The deleted
    // department itself can no longer be renamed.
    EXPECT_EQ(m_pDb->RenameDepartment(sales, "gone"), RESULT_SUCCESS);
    EXPECT_EQ(m_pDb->RenameDepartment(gone, "Back"), RESULT_NOT_FOUND);
    EXPECT_EQ(m_pDb->RenameDepartment(12345, "Nowhere"), RESULT_NOT_FOUND);
    EXPECT_EQ(m_pDb->RenameDepartment(support, " Help Desk "), RESULT_SUCCESS);

    const auto records = DepartmentRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], std::make_pair(Padded("gone", 80), Number(sales, 10)));
    // The record keeps the leading blank of " Help Desk ", while the in-memory name is "Help
    // Desk". Gone's record no longer appears, but memory still holds it under its old name.
    EXPECT_EQ(records[1], std::make_pair(Padded(" Help Desk", 80), Number(support, 10)));
    EXPECT_EQ(m_pDb->m_Departments.FindById(support, 0)->GetName(), "Help Desk");
    EXPECT_EQ(m_pDb->m_Departments.FindById(gone, 1)->GetName(), "Gone");
}

TEST_F(BoardDepartmentsTest, DepartmentRecordsAreNeverTakenForUsers) {
    Add("Sales");
    const auto before = DepartmentRecords();
    // Department records have a blank EMAIL, so these calls use an empty address to show that user
    // operations still report not found and leave those records as they were. A reload then counts
    // one user (the admin) and one department.
    EXPECT_EQ(m_pDb->DeleteUser(""), RESULT_NOT_FOUND);
    EXPECT_EQ(m_pDb->UpdateUserInfo("", 1, "x"), RESULT_NOT_FOUND);
    EXPECT_EQ(m_pDb->SetUserStatus("", 1, "x", "", 0), RESULT_NOT_FOUND);
    EXPECT_EQ(DepartmentRecords(), before);
    m_pDb->LoadAll();
    EXPECT_EQ(m_pDb->m_Users.GetCount(), 1u);
    EXPECT_EQ(m_pDb->m_Departments.GetCount(), 1u);
}
