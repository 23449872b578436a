// The administration requests against the real server: users, rights, passwords, names and
// departments; replies byte for byte, printed and daily log lines, the user table after every
// request, and refused requesters that change nothing.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <functional>

#include "support/BoardSuiteTest.h"

namespace {

// Exercises each administration request against one board started for the whole suite:
// SetUpTestSuite seeds shared users once, and two of them are deleted before any test runs. Each
// test builds a table of CAdminCase entries and hands it to Run. Run snapshots the user table and
// memo files, sends the request, compares the reply and log line, then checks whether the files
// changed and runs the case's own check on the parsed records. Cases in a table run in order, and
// later ones rely on what earlier ones left behind.
const std::string kAnn = "ann@e2e.test";
const std::string kRita = "rita@e2e.test";
// An administrator at seeding and deleted in SetUpTestSuite, so refusal cases can use a deleted
// administrator as requester or target.
const std::string kGone = "gone@e2e.test";
// Deleted in SetUpTestSuite so AddUser can show that a user deleted since the load can be added
// again.
const std::string kBack = "back@e2e.test";
// Never added, so it serves as both an unknown requester and an unknown target.
const std::string kNobody = "nobody@e2e.test";
// The reset value the board starts with. ChangeUserPassword shows the administrator may give it,
// in any case, as the old password, while the user gets result 4 for it.
const std::string kReset = "ResetValue12";

// One request of a table of cases: what it must answer and log, and whether the user table
// changes (nullopt: not looked at).
struct CAdminCase {
    std::string name;
    CRequest request;
    // The second integer of the reply, after the echoed request code.
    int32_t result;
    CLogFields log;
    // false demands byte-identical user table and memo files; true demands only that the user
    // table bytes differ, and the memo is not looked at.
    std::optional<bool> bChanges;
    // Checks on the user table after the request.
    std::function<void(const std::vector<CTableRecord>&)> check = nullptr;
    // Add Department only: the id the reply carries.
    std::optional<int32_t> deptId = std::nullopt;
};

class AdminRequestsTest : public CBoardSuiteTest {
protected:
    // If StartBoard fails, nothing is seeded. The administrator flag is the sixth AddUser
    // argument, so Gone is seeded as an administrator.
    static void SetUpTestSuite() {
        if (!StartBoard(true, kReset)) {
            return;
        }
        s_board->AddUser(kAnn, "Ann", "Lee", "AnnPass1", 0, false, false);
        s_board->AddUser(kRita, "Rita", "Desk", "RitaPass", 0, false, false);
        s_board->AddUser(kGone, "Gone", "Away", "GonePass", 0, true, false);
        s_board->AddUser(kBack, "Back", "Again", "BackPass", 0, false, false);
        for (const std::string& email : {kGone, kBack}) {
            // Request 7 (delete user) by the administrator must answer code 7, result 0. NextLine
            // steps past the line each deletion writes, so the tests start after it.
            EXPECT_EQ(s_board->Send(CRequest(7).Str(email).Str(kAdminEmail)).Bytes(),
                      CExpected().Int(7).Int(0).Bytes());
            s_board->NextLine();
        }
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(CBoardSuiteTest::SetUp());
        // Drops server output left by earlier tests or the suite setup before each test's
        // exchanges are matched.
        s_board->Server().SkipLines();
    }

    // Runs cases strictly in order. Each later case sees the table as the earlier ones left it, so
    // reordering a table changes what it tests.
    void Run(const std::vector<CAdminCase>& cases) {
        for (const CAdminCase& c : cases) {
            SCOPED_TRACE(c.name);
            // The reply echoes the request code; it is read back here from the request's first
            // byte rather than stored in the case.
            const int32_t code = static_cast<int32_t>(c.request.Bytes()[0]);
            // Both files are read before the exchange so the unchanged check below has something
            // to compare against.
            const std::vector<uint8_t> table = FileBytes(Board().Install().UserTablePath());
            const std::vector<uint8_t> memo = FileBytes(Board().Install().MemoPath());
            CExpected reply;
            reply.Int(code).Int(c.result);
            // Only Add Department cases set this. Its refused cases set 0, so a trailing 0 is
            // still expected after their result.
            if (c.deptId) {
                reply.Int(*c.deptId);
            }
            Board().ExpectExchange(c.request, reply.Bytes(), c.log);
            // A nullopt compares equal to neither false nor true, so a case with nullopt skips
            // both file checks.
            if (c.bChanges == false) {
                EXPECT_EQ(FileBytes(Board().Install().UserTablePath()), table);
                EXPECT_EQ(FileBytes(Board().Install().MemoPath()), memo);
            } else if (c.bChanges == true) {
                EXPECT_NE(FileBytes(Board().Install().UserTablePath()), table);
            }
            if (c.check) {
                // The check runs on records read after the exchange, so it sees the request's
                // effect.
                c.check(Board().Users());
            }
        }
    }

    // Signs in; the reply's result, administrator and receptionist values.
    std::array<int32_t, 3> Login(const std::string& email, const std::string& password) {
        // Request 3 carries the email, the password and an empty third string. NextLine then steps
        // past the sign-in's line.
        CReply reply = Board().Send(CRequest(3).Str(email).Str(password).Str(""));
        Board().NextLine();
        // The reads must follow the reply's layout: code, result, an integer, a string, an
        // integer, then administrator and receptionist. Skipped fields are read only to reach the
        // last two.
        reply.Int();
        const int32_t result = reply.Int();
        reply.Int();
        reply.Str();
        reply.Int();
        const int32_t admin = reply.Int();
        const int32_t receptionist = reply.Int();
        return {result, admin, receptionist};
    }

    std::string Digest(const std::string& password) {
        // The password is upper-cased before hashing with the install's key, so "CarlPw9" and
        // "carlpw9" give the same decimal string. This is why sign-ins and old-password checks
        // ignore case.
        return std::to_string(BoardDigest(Board().Install().DigestKey(), UpperAscii(password)));
    }

    // The id the next department gets: the smallest from 34000 that no department in memory
    // has, deleted ones included (a full poll lists them all).
    int32_t NextDepartmentId() {
        // Example: if the full poll lists departments 34000 and 34001, the scan rejects both and
        // returns 34002.
        const CChanges all = ParseChanges(Board().Send(CRequest(4).Int(0).Int(0)));
        for (int32_t id = 34000;; ++id) {
            bool used = false;
            for (const auto& d : all.departments) {
                used = used || d.id == id;
            }
            if (!used) {
                return id;
            }
        }
    }
};

std::function<void(const std::vector<CTableRecord>&)> Fields(
    const std::string& email, std::vector<std::pair<std::string, std::string>> expected) {
    // Captures copies of the email and the expected pairs, so the check stays valid after the case
    // table that built it is gone.
    return [email, expected](const std::vector<CTableRecord>& records) {
        const CTableRecord record = FindRecord(records, email);
        for (const auto& [name, value] : expected) {
            EXPECT_EQ(record.Get(name), value) << email << " " << name;
        }
    };
}

std::function<void(const std::vector<CTableRecord>&)> Absent(const std::string& email) {
    // Fails on any record flagged deleted, not just the target's, so deleting a user must remove
    // the record from the table rather than mark it.
    return [email](const std::vector<CTableRecord>& records) {
        for (const auto& r : records) {
            EXPECT_NE(r.Get("EMAIL"), email);
            EXPECT_FALSE(r.bDeleted) << "a deleted record is left in the table";
        }
    };
}

TEST_F(AdminRequestsTest, AddUser) {
    const std::string carl = "carl@e2e.test";
    const std::string longEmail = std::string(92, 'x') + "@e2e.test";  // 101 characters
    // Request 5 layout: email, first and last name, password, department, administrator,
    // receptionist, requester.
    auto add = [](const std::string& email, const std::string& first, const std::string& last,
                  const std::string& password, int32_t dept, int32_t admin, int32_t receptionist,
                  const std::string& requester) {
        return CRequest(5)
            .Str(email)
            .Str(first)
            .Str(last)
            .Str(password)
            .Int(dept)
            .Int(admin)
            .Int(receptionist)
            .Str(requester);
    };
    // A request answered 1 "Unknown Error" that changes nothing.
    auto Refused = [&](const std::string& name, const std::string& email, int32_t dept,
                       const std::string& requester) {
        // Names and password are fixed and both rights are 0; the log's subject is the email as
        // given.
        return CAdminCase{name, add(email, "X", "Y", "x", dept, 0, 0, requester), 1,
                          CLogFields{"Add User", "Unknown Error", email, requester}, false};
    };
    // Taken before the request so Carl's DATETIME must fall between this and the moment the check
    // runs.
    const std::time_t t0 = std::time(nullptr);
    // Carl goes first because the next case re-adds his email in capitals and must get 8, showing
    // that email comparison ignores case. -1,000,000,000 is refused while -999,999,999 is stored,
    // so the lower bound lies between them.
    Run({
        {"department 7, receptionist 5",
         add(carl, "Carl", "Kent", "CarlPw9", 7, 0, 5, kAdminEmail),
         0,
         {"Add User", "User Added", carl, kAdminEmail},
         true,
         [&](const std::vector<CTableRecord>& records) {
             const CTableRecord r = FindRecord(records, carl);
             EXPECT_EQ(r.Get("FNAME"), "Carl");
             EXPECT_EQ(r.Get("LNAME"), "Kent");
             EXPECT_EQ(r.Get("PASSWORD"), Digest("CarlPw9"));
             EXPECT_EQ(r.Get("DEPTID"), "7");
             EXPECT_EQ(r.Get("STATUS"), "F");
             EXPECT_EQ(r.Get("MESSAGE"), "");
             // Receptionist 5 is stored as 2. Across the cases, SETTINGS is 1 for any nonzero
             // administrator plus 2 for any nonzero receptionist: rights 1,1 give 3, and -3,0
             // gives 1 in ModifyRights.
             EXPECT_EQ(r.Get("SETTINGS"), "2");
             EXPECT_EQ(r.Get("INFOVER"), "0");
             EXPECT_EQ(r.Get("USERINFO"), "");
             // std::stol throws if DATETIME is not numeric, failing the case with an exception
             // rather than an expectation.
             const long when = std::stol(r.Get("DATETIME"));
             EXPECT_GE(when, t0);
             EXPECT_LE(when, std::time(nullptr));
         }},
        {"existing e-mail in other case",
         add("CARL@E2E.TEST", "C", "K", "x", 0, 0, 0, kAdminEmail),
         8,
         {"Add User", "User Already Exists", "CARL@E2E.TEST", kAdminEmail},
         false},
        {"e-mail of 101 characters",
         add(longEmail, "L", "M", "x", 0, 0, 0, kAdminEmail),
         5,
         {"Add User", "E-mail Address Too Long", longEmail, kAdminEmail},
         false},
        {"names cut to 20 characters",
         add("long@e2e.test", std::string(25, 'F'), std::string(21, 'L'), "x", 0, 1, 1,
             kAdminEmail),
         0,
         {"Add User", "User Added", "long@e2e.test", kAdminEmail},
         true,
         Fields("long@e2e.test", {{"FNAME", std::string(20, 'F')},
                                  {"LNAME", std::string(20, 'L')},
                                  {"SETTINGS", "3"}})},
        {"a user deleted since the load is added again",
         add(kBack, "Back", "Anew", "NewBack1", 0, 0, 0, kAdminEmail),
         0,
         {"Add User", "User Added", kBack, kAdminEmail},
         true,
         Fields(kBack, {{"LNAME", "Anew"}, {"PASSWORD", Digest("NewBack1")}})},
        Refused("empty e-mail", "", 0, kAdminEmail),
        Refused("e-mail of blanks", "   ", 0, kAdminEmail),
        Refused("department id below what the field holds", "low@e2e.test", -1'000'000'000,
                kAdminEmail),
        {"smallest department id the field holds",
         add("edge@e2e.test", "E", "M", "x", -999'999'999, 0, 0, kAdminEmail),
         0,
         {"Add User", "User Added", "edge@e2e.test", kAdminEmail},
         true,
         Fields("edge@e2e.test", {{"DEPTID", "-999999999"}})},
        Refused("non-administrator", "x1@e2e.test", 0, kAnn),
        Refused("unknown requester", "x2@e2e.test", 0, kNobody),
        Refused("deleted administrator", "x3@e2e.test", 0, kGone),
        {"no requester",
         add("x4@e2e.test", "X", "Y", "x", 0, 1, 0, ""),
         1,
         {"Add User", "Unknown Error", "x4@e2e.test", ""},
         false},
    });
    // Mixed-case email and lower-case password both match. The reply reports receptionist as 2,
    // not the 5 that was sent.
    EXPECT_EQ(Login("Carl@e2e.test", "carlpw9"), (std::array<int32_t, 3>{0, 0, 2}));
    // The re-added user signs in with the new password only.
    EXPECT_EQ(Login(kBack, "NewBack1"), (std::array<int32_t, 3>{0, 0, 0}));
    // The refused add left no record, so sign-in reports 3, the same as an unknown user.
    EXPECT_EQ(Login("x1@e2e.test", "x")[0], 3);
}

TEST_F(AdminRequestsTest, UpdateUserInfo) {
    auto update = [](const std::string& email, int32_t dept, const std::string& info,
                     const std::string& requester) {
        // Request 6 layout: target email, department, info text, requester.
        return CRequest(6).Str(email).Int(dept).Str(info).Str(requester);
    };
    // CR, LF, a comma and quotes must come back from the table exactly, so storage has to preserve
    // them byte for byte.
    const std::string info = "Desk 12\r\nExt. 345, \"quoted\"";
    // INFOVER rises by one per accepted update: 1 and 2, unchanged by the refused low department,
    // then 3. A user may update their own info, with the requester matched regardless of case.
    // Other refusals answer 1, and only an unknown target answers 3.
    Run({
        {"by the administrator",
         update(kAnn, 34000, info, kAdminEmail),
         0,
         {"Update User Info", "User Info Updated", kAnn, kAdminEmail},
         true,
         Fields(kAnn, {{"DEPTID", "34000"}, {"INFOVER", "1"}, {"USERINFO", info}})},
        {"by the user, requester in other case",
         update(kAnn, 0, "Mine", "ANN@E2E.TEST"),
         0,
         {"Update User Info", "User Info Updated", kAnn, "ANN@E2E.TEST"},
         true,
         Fields(kAnn, {{"DEPTID", "0"}, {"INFOVER", "2"}, {"USERINFO", "Mine"}})},
        {"department id below what the field holds",
         update(kAnn, -1'000'000'000, "Low", kAdminEmail),
         1,
         {"Update User Info", "Unknown Error", kAnn, kAdminEmail},
         false},
        {"largest department id",
         update(kAnn, INT32_MAX, "High", kAdminEmail),
         0,
         {"Update User Info", "User Info Updated", kAnn, kAdminEmail},
         true,
         Fields(kAnn, {{"DEPTID", "2147483647"}, {"INFOVER", "3"}, {"USERINFO", "High"}})},
        {"another user's by a non-administrator",
         update(kRita, 5, "Not yours", kAnn),
         1,
         {"Update User Info", "Unknown Error", kRita, kAnn},
         false},
        {"by a deleted user",
         update(kGone, 5, "x", kGone),
         1,
         {"Update User Info", "Unknown Error", kGone, kGone},
         false},
        {"unknown user",
         update(kNobody, 5, "x", kAdminEmail),
         3,
         {"Update User Info", "User Not Found", kNobody, kAdminEmail},
         false},
    });
}

TEST_F(AdminRequestsTest, DeleteUser) {
    const std::string del = "del@e2e.test";
    // A user of its own, so deleting it leaves the suite's shared users intact.
    Board().AddUser(del, "Del", "Me", "DelPass", 0, false, false);
    auto remove = [](const std::string& email, const std::string& requester) {
        return CRequest(7).Str(email).Str(requester);
    };
    // The refused requests come first while the record still exists. The administrator then
    // deletes it by a capitalised email, and the repeat gets 3 because Absent has shown the record
    // gone. Ann is not an administrator, so even deleting herself is refused.
    Run({
        {"by a non-administrator",
         remove(del, kAnn),
         1,
         {"Delete User", "Unknown Error", del, kAnn},
         false},
        {"by the user itself",
         remove(kAnn, kAnn),
         1,
         {"Delete User", "Unknown Error", kAnn, kAnn},
         false},
        {"by the administrator",
         remove("DEL@e2e.test", kAdminEmail),
         0,
         {"Delete User", "User Deleted", "DEL@e2e.test", kAdminEmail},
         true,
         Absent(del)},
        {"again: no record left",
         remove(del, kAdminEmail),
         3,
         {"Delete User", "User Not Found", del, kAdminEmail},
         false},
        {"unknown user",
         remove(kNobody, kAdminEmail),
         3,
         {"Delete User", "User Not Found", kNobody, kAdminEmail},
         false},
    });
    // Deleted since the load: known to the connection test, refused at sign-in.
    EXPECT_EQ(Board().Send(CRequest(2).Str(del)).Bytes(), CExpected().Int(2).Int(0).Bytes());
    Board().NextLine();
    // A user deleted since the load gets 3 at sign-in, as if unknown, even with the right
    // password.
    EXPECT_EQ(Login(del, "DelPass")[0], 3);
}

TEST_F(AdminRequestsTest, ModifyRights) {
    const std::string mod = "mod@e2e.test";
    Board().AddUser(mod, "Mod", "Ify", "ModPass", 0, false, false);
    // Request 9 layout: target, administrator, receptionist, requester. The target is always mod.
    auto rights = [&](int32_t admin, int32_t receptionist, const std::string& requester) {
        return CRequest(9).Str(mod).Int(admin).Int(receptionist).Str(requester);
    };
    // The log's result names the rights granted: "Administrator" whenever the administrator value
    // is nonzero, even with receptionist set. The refused case still checks that SETTINGS stayed 0
    // from the previous case.
    Run({
        {"both",
         rights(1, 1, kAdminEmail),
         0,
         {"Modify Rights", "Administrator", mod, kAdminEmail},
         true,
         Fields(mod, {{"SETTINGS", "3"}})},
        {"receptionist 5",
         rights(0, 5, kAdminEmail),
         0,
         {"Modify Rights", "Receptionist", mod, kAdminEmail},
         true,
         Fields(mod, {{"SETTINGS", "2"}})},
        {"none",
         rights(0, 0, kAdminEmail),
         0,
         {"Modify Rights", "Normal", mod, kAdminEmail},
         true,
         Fields(mod, {{"SETTINGS", "0"}})},
        {"by a non-administrator",
         rights(1, 0, kAnn),
         1,
         {"Modify Rights", "Unknown Error", mod, kAnn},
         false,
         Fields(mod, {{"SETTINGS", "0"}})},
        {"administrator -3",
         rights(-3, 0, kAdminEmail),
         0,
         {"Modify Rights", "Administrator", mod, kAdminEmail},
         true,
         Fields(mod, {{"SETTINGS", "1"}})},
        {"unknown user",
         CRequest(9).Str(kNobody).Int(1).Int(1).Str(kAdminEmail),
         3,
         {"Modify Rights", "User Not Found", kNobody, kAdminEmail},
         false},
    });
    // The last accepted rights were -3,0, so sign-in reports administrator 1 and receptionist 0.
    EXPECT_EQ(Login(mod, "modpass"), (std::array<int32_t, 3>{0, 1, 0}));
}

TEST_F(AdminRequestsTest, ChangeUserPassword) {
    const std::string pw = "pw@e2e.test";
    Board().AddUser(pw, "Pass", "Word", "OldPass", 0, false, false);
    auto change = [&](const std::string& newPassword, const std::string& oldPassword,
                      const std::string& requester) {
        // Request 10 layout: target, new password, old password, requester.
        return CRequest(10).Str(pw).Str(newPassword).Str(oldPassword).Str(requester);
    };
    // Each case depends on the password the previous one set. NewPass1 is set, then replaced by
    // Own2, which makes NewPass1 the wrong old password in the third case. The reset value is
    // refused with 4 for the user but accepted from the administrator.
    Run({
        {"by the administrator with the old password in other case",
         change("NewPass1", "oldpass", kAdminEmail),
         0,
         {"Change User Password", "Password Changed", pw, kAdminEmail},
         true,
         Fields(pw, {{"PASSWORD", Digest("NewPass1")}})},
        {"by the user",
         change("Own2", "NEWPASS1", "PW@e2e.test"),
         0,
         {"Change User Password", "Password Changed", pw, "PW@e2e.test"},
         true,
         Fields(pw, {{"PASSWORD", Digest("Own2")}})},
        {"wrong old password",
         change("Bad", "NewPass1", pw),
         4,
         {"Change User Password", "Incorrect Old Password", pw, pw},
         false},
        {"reset value by the user",
         change("Bad", kReset, pw),
         4,
         {"Change User Password", "Incorrect Old Password", pw, pw},
         false},
        {"another user's by a non-administrator",
         change("Bad", "Own2", kAnn),
         1,
         {"Change User Password", "Unknown Error", pw, kAnn},
         false},
        {"reset value in other case by the administrator",
         change("ByReset", "resetvalue12", kAdminEmail),
         0,
         {"Change User Password", "Password Changed", pw, kAdminEmail},
         true,
         Fields(pw, {{"PASSWORD", Digest("ByReset")}})},
        {"unknown user",
         CRequest(10).Str(kNobody).Str("a").Str("b").Str(kAdminEmail),
         3,
         {"Change User Password", "User Not Found", kNobody, kAdminEmail},
         false},
    });
    // The final password is ByReset, and it matches in lower case.
    EXPECT_EQ(Login(pw, "byreset")[0], 0);
    // The password replaced by the reset change now gets 4 at sign-in.
    EXPECT_EQ(Login(pw, "Own2")[0], 4);
}

TEST_F(AdminRequestsTest, ChangeUserName) {
    const std::string nm = "name@e2e.test";
    Board().AddUser(nm, "First", "Last", "NamePass", 0, false, false);
    auto rename = [&](const std::string& first, const std::string& last,
                      const std::string& requester) {
        // Request 14 layout: target, first name, last name, requester.
        return CRequest(14).Str(nm).Str(first).Str(last).Str(requester);
    };
    // The log carries the names as sent, joined by a space even when the last is empty, so "(F2 )"
    // keeps a trailing space. The log shows all 25 characters while the table keeps 20. A user may
    // rename themselves.
    Run({
        {"by the administrator",
         rename("F1", "L1", kAdminEmail),
         0,
         {"Change User Name", "Name Changed (F1 L1)", nm, kAdminEmail},
         true,
         Fields(nm, {{"FNAME", "F1"}, {"LNAME", "L1"}})},
        {"empty last name",
         rename("F2", "", kAdminEmail),
         0,
         {"Change User Name", "Name Changed (F2 )", nm, kAdminEmail},
         true,
         Fields(nm, {{"FNAME", "F2"}, {"LNAME", ""}})},
        {"by the user",
         rename("Own", "Self", "NAME@E2E.TEST"),
         0,
         {"Change User Name", "Name Changed (Own Self)", nm, "NAME@E2E.TEST"},
         true,
         Fields(nm, {{"FNAME", "Own"}, {"LNAME", "Self"}})},
        {"cut to 20 in the table",
         rename(std::string(25, 'a'), "B", kAdminEmail),
         0,
         {"Change User Name", "Name Changed (" + std::string(25, 'a') + " B)", nm, kAdminEmail},
         true,
         Fields(nm, {{"FNAME", std::string(20, 'a')}})},
        {"another user's by a non-administrator",
         rename("No", "Way", kAnn),
         1,
         {"Change User Name", "Unknown Error", nm, kAnn},
         false},
        {"unknown user",
         CRequest(14).Str(kNobody).Str("A").Str("B").Str(kAdminEmail),
         3,
         {"Change User Name", "User Not Found", kNobody, kAdminEmail},
         false},
    });
}

TEST_F(AdminRequestsTest, AddDepartment) {
    // Taken before any add: the first accepted department must get id, and the 80-character one id
    // + 1.
    const int32_t id = NextDepartmentId();
    // 80 characters are accepted and 81 answer 5, so the limit is 80.
    const std::string name80(80, 'n');
    const std::string name81(81, 'n');
    auto add = [](const std::string& name, const std::string& requester) {
        return CRequest(11).Str(name).Str(requester);
    };
    auto department = [](const std::string& name, int32_t deptId) {
        // Requires exactly one department record with the id. Its name sits in MESSAGE, FNAME
        // holds the marker, and EMAIL and PASSWORD are empty.
        return [name, deptId](const std::vector<CTableRecord>& records) {
            int found = 0;
            for (const auto& r : DepartmentRecords(records)) {
                if (r.Get("DEPTID") == std::to_string(deptId)) {
                    ++found;
                    EXPECT_EQ(r.Get("MESSAGE"), name);
                    EXPECT_EQ(r.Get("FNAME"), "*~*DEPARTMENT*~*");
                    EXPECT_EQ(r.Get("EMAIL"), "");
                    EXPECT_EQ(r.Get("PASSWORD"), "");
                }
            }
            EXPECT_EQ(found, 1) << name;
        };
    };
    // "sales" answers 8 after "Sales", so department names compare without case.
    Run({
        {"new",
         add("Sales", kAdminEmail),
         0,
         {"Add Department", "Department Added", "Sales", kAdminEmail},
         true,
         department("Sales", id),
         id},
        {"same name in other case",
         add("sales", kAdminEmail),
         8,
         {"Add Department", "Already Exists", "sales", kAdminEmail},
         false,
         nullptr,
         0},
        {"81 characters",
         add(name81, kAdminEmail),
         5,
         {"Add Department", "Department Name Too Long", name81, kAdminEmail},
         false,
         nullptr,
         0},
        {"80 characters",
         add(name80, kAdminEmail),
         0,
         {"Add Department", "Department Added", name80, kAdminEmail},
         true,
         department(name80, id + 1),
         id + 1},
        {"by a non-administrator",
         add("Mine", kAnn),
         1,
         {"Add Department", "Unknown Error", "Mine", kAnn},
         false,
         nullptr,
         0},
    });
}

TEST_F(AdminRequestsTest, DeleteDepartment) {
    // Two members are placed in the department so its deletion must be seen moving them to
    // department 0.
    const int32_t id = Board().AddDepartment("Temp");
    Board().AddUser("t1@e2e.test", "T", "One", "x", id, false, false);
    Board().AddUser("t2@e2e.test", "T", "Two", "x", id, false, false);
    auto remove = [](int32_t deptId, const std::string& requester) {
        return CRequest(12).Int(deptId).Str(requester);
    };
    // The log's subject is the department's name, even for the refused request. Once deleted, the
    // name is no longer known, so the repeat logs an empty subject with result 3 and skips the
    // file checks.
    Run({
        {"by a non-administrator",
         remove(id, kAnn),
         1,
         {"Delete Department", "Unknown Error", "Temp", kAnn},
         false},
        {"by the administrator",
         remove(id, kAdminEmail),
         0,
         {"Delete Department", "Department Deleted", "Temp", kAdminEmail},
         true,
         [&](const std::vector<CTableRecord>& records) {
             for (const auto& d : DepartmentRecords(records)) {
                 EXPECT_NE(d.Get("DEPTID"), std::to_string(id));
             }
             EXPECT_EQ(FindRecord(records, "t1@e2e.test").Get("DEPTID"), "0");
             EXPECT_EQ(FindRecord(records, "t2@e2e.test").Get("DEPTID"), "0");
         }},
        {"again",
         remove(id, kAdminEmail),
         3,
         {"Delete Department", "Department Not Found", "", kAdminEmail},
         std::nullopt},
    });
    // A full poll must still list the deleted department, flagged 1 with its name kept, and report
    // its former member in department 0.
    const CChanges all = ParseChanges(Board().Send(CRequest(4).Int(0).Int(0)));
    bool seen = false;
    for (const auto& d : all.departments) {
        if (d.id == id) {
            seen = true;
            EXPECT_EQ(d.deleted, 1);
            EXPECT_EQ(d.name, "Temp");
        }
    }
    EXPECT_TRUE(seen) << "a department deleted since the load is still reported";
    EXPECT_EQ(all.FindUser("t1@e2e.test")->deptId, 0);
}

TEST_F(AdminRequestsTest, RenameDepartment) {
    const int32_t alpha = Board().AddDepartment("Alpha");
    // Only added so Alpha's rename has a name to collide with.
    Board().AddDepartment("Beta");
    const std::string name81(81, 'r');
    auto rename = [](int32_t deptId, const std::string& name, const std::string& requester) {
        return CRequest(13).Int(deptId).Str(name).Str(requester);
    };
    auto message = [alpha](const std::string& name) {
        // Finds Alpha's record by id and compares its MESSAGE, which holds the department name.
        return [alpha, name](const std::vector<CTableRecord>& records) {
            bool found = false;
            for (const auto& d : DepartmentRecords(records)) {
                if (d.Get("DEPTID") == std::to_string(alpha)) {
                    found = true;
                    EXPECT_EQ(d.Get("MESSAGE"), name);
                }
            }
            EXPECT_TRUE(found);
        };
    };
    // The log reads "old to new", taking the old name from the table, so an unknown id leaves it
    // empty (" to Nowhere"). Another department's name in other case answers 8, but Alpha's own
    // name in capitals is a valid rename. The 81-character and non-administrator refusals still
    // log the current name GAMMA.
    Run({
        {"new name",
         rename(alpha, "Gamma", kAdminEmail),
         0,
         {"Rename Department", "Department Renamed", "Alpha to Gamma", kAdminEmail},
         true,
         message("Gamma")},
        {"another department's name",
         rename(alpha, "beta", kAdminEmail),
         8,
         {"Rename Department", "Already Exists", "beta", kAdminEmail},
         false,
         message("Gamma")},
        {"its own name in capitals",
         rename(alpha, "GAMMA", kAdminEmail),
         0,
         {"Rename Department", "Department Renamed", "Gamma to GAMMA", kAdminEmail},
         true,
         message("GAMMA")},
        {"81 characters",
         rename(alpha, name81, kAdminEmail),
         5,
         {"Rename Department", "Department Name Too Long", "GAMMA to " + name81, kAdminEmail},
         false},
        {"unknown id",
         rename(99999, "Nowhere", kAdminEmail),
         3,
         {"Rename Department", "Department Not Found", " to Nowhere", kAdminEmail},
         false},
        {"by a non-administrator",
         rename(alpha, "Delta", kAnn),
         1,
         {"Rename Department", "Unknown Error", "GAMMA to Delta", kAnn},
         false,
         message("GAMMA")},
    });
}

}  // namespace
