// Tests of the administration requests: each one's results and texts, the requester check that
// guards them, and the department id of every Add Department reply.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "RequestHandlerFixture.h"
#include "core/CommandCodes.h"
#include "server/data/BoardText.h"
#include "server/data/CBoardDatabase.h"

namespace {

using Lines = std::vector<std::string>;

// The expected reply of most requests: the command code, then the result, as CWire writes them.
std::vector<uint8_t> ResultReply(int32_t nCode, int32_t nResult) {
    return CWire().Int(nCode).Int(nResult).Bytes();
}

// Add Department replies carry a third field, the department id, which is 0 whenever the add was
// refused.
std::vector<uint8_t> AddDepartmentReply(int32_t nResult, int32_t nId) {
    return CWire().Int(CMD_ADD_DEPARTMENT).Int(nResult).Int(nId).Bytes();
}

std::string FileBytes(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    // Reads the whole file as raw bytes, so ExpectRefused can show a table unchanged byte for
    // byte.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything in memory that a request may change, as one text.
std::string MemorySnapshot() {
    // One line per user and per department, fields joined by "|", in container order; a changed
    // value, an added entry or a new order all give a different text.
    std::string s;
    // The password enters as the number GetPassword returns, so a password change also changes the
    // text.
    for (const auto& p : g_Database.m_Users) {
        s += p->GetEmail() + "|" + p->GetFName() + "|" + p->GetLName() + "|" +
             std::to_string(p->GetPassword()) + "|" + std::to_string(p->GetDeptId()) + "|" +
             std::to_string(p->GetSettings()) + "|" + std::to_string(p->GetInfoVer()) + "|" +
             p->GetUserInfo() + "|" + std::to_string(p->GetLastModified()) + "\n";
    }
    // Deleted departments are listed too, with their deleted flag.
    for (const auto& p : g_Database.m_Departments) {
        s += p->GetName() + "|" + std::to_string(p->GetId()) + "|" +
             std::to_string(p->IsDeleted()) + "|" + std::to_string(p->GetLastModified()) + "\n";
    }
    return s;
}

// One administration request: how to send it on behalf of a requester, and the user text of
// its log line.
struct AdminRequest {
    const char* pszName;
    HandlerMember member;
    int32_t nCode;
    // Builds the request's fields with the given requester last, so one table serves every
    // requester tried.
    std::vector<RequestField> (*fields)(const std::string& strRequester);
    // The subject of the log line (e-mail, department name or "old to new"), not the requester.
    std::string strLogUser;
};

// Requests only an administrator may make, whoever they concern.
const AdminRequest kAdministratorOnly[] = {
    {"Add User", &CRequestHandler::HandleAddUser, CMD_ADD_USER,
     [](const std::string& r) {
         // Department 0, administrator 1, receptionist 0: the requester would be creating an
         // administrator.
         return std::vector<RequestField>{"new@x", "Nia", "New", "pw", 0, 1, 0, r};
     },
     "new@x"},
    {"Delete User", &CRequestHandler::HandleDeleteUser, CMD_DELETE_USER,
     [](const std::string& r) {
         return std::vector<RequestField>{"rita@x", r};
     },
     "rita@x"},
    // A user raising their own rights is refused like any other.
    {"Modify Rights", &CRequestHandler::HandleModifyRights, CMD_MODIFY_RIGHTS,
     [](const std::string& r) {
         return std::vector<RequestField>{"bob@x", 1, 1, r};
     },
     "bob@x"},
    {"Add Department", &CRequestHandler::HandleAddDepartment, CMD_ADD_DEPARTMENT,
     [](const std::string& r) {
         return std::vector<RequestField>{"Ops", r};
     },
     "Ops"},
    {"Delete Department", &CRequestHandler::HandleDeleteDepartment, CMD_DELETE_DEPARTMENT,
     [](const std::string& r) {
         // Sent by id; the log line names the department by its name.
         return std::vector<RequestField>{RequestHandlerTest::kSales, r};
     },
     "Sales"},
    {"Rename Department", &CRequestHandler::HandleRenameDepartment, CMD_RENAME_DEPARTMENT,
     [](const std::string& r) {
         return std::vector<RequestField>{RequestHandlerTest::kSales, "Ops", r};
     },
     "Sales to Ops"},
};

// Requests about another user's record.
const AdminRequest kSelfOrAdministrator[] = {
    {"Update User Info", &CRequestHandler::HandleUpdateUserInfo, CMD_UPDATE_USER_INFO,
     [](const std::string& r) {
         return std::vector<RequestField>{"rita@x", 0, "x", r};
     },
     "rita@x"},
    {"Change User Password", &CRequestHandler::HandleChangeUserPassword, CMD_CHANGE_USER_PASSWORD,
     [](const std::string& r) {
         // Subject, new password, old password, requester.
         return std::vector<RequestField>{"rita@x", "new", "ritapw", r};
     },
     "rita@x"},
    {"Change User Name", &CRequestHandler::HandleChangeUserName, CMD_CHANGE_USER_NAME,
     [](const std::string& r) {
         return std::vector<RequestField>{"rita@x", "R", "R", r};
     },
     "rita@x"},
};

}  // namespace

// Adds to the request fixture the check that a refused request left no trace.
class AdminHandlersTest : public RequestHandlerTest {
protected:
    // Sends the request for the requester and expects it refused: result 1, one line with
    // "Unknown Error", and nothing changed in memory or in the table files.
    void ExpectRefused(const AdminRequest& request, const std::string& strRequester) {
        // Both table files and memory are captured before the call, so any write the refused
        // request made would show in the comparisons at the end.
        SCOPED_TRACE(std::string(request.pszName) + " by '" + strRequester + "'");
        const std::string strTable = FileBytes(m_strFolder + "/presendo.wdb");
        const std::string strMemo = FileBytes(m_strFolder + "/presendo.wdm");
        const std::string strMemory = MemorySnapshot();
        Advance(1);

        const std::vector<uint8_t> reply =
            Call(request.member, request.nCode, request.fields(strRequester));
        // Refusal is result 1 for every one of them; Add Department's reply still carries an id,
        // 0.
        EXPECT_EQ(reply, request.nCode == CMD_ADD_DEPARTMENT ? AddDepartmentReply(1, 0)
                                                             : ResultReply(request.nCode, 1));
        std::string strLine =
            std::string(request.pszName) + ": Unknown Error - " + request.strLogUser;
        // The requester is added in parentheses only when non-empty and different from the subject
        // ignoring case: Add User by bob@x logs "Add User: Unknown Error - new@x (bob@x)", Delete
        // User of rita@x by rita@x logs "Delete User: Unknown Error - rita@x".
        if (!strRequester.empty() && !EqualsNoCase(strRequester, request.strLogUser)) {
            strLine += " (" + strRequester + ")";
        }
        // The refusal writes exactly one log line.
        EXPECT_EQ(TakeLogLines(), Lines{strLine});
        EXPECT_EQ(MemorySnapshot(), strMemory);
        EXPECT_EQ(FileBytes(m_strFolder + "/presendo.wdb"), strTable);
        EXPECT_EQ(FileBytes(m_strFolder + "/presendo.wdm"), strMemo);
    }
};

// ---- The requester check ----------------------------------------------------------------

TEST_F(AdminHandlersTest, AdministratorRequestsRefuseEveryOtherRequester) {
    // A user without rights, a receptionist, nobody, an administrator deleted since the last
    // load, and no requester at all.
    for (const char* pszRequester : {"bob@x", "rita@x", "nobody@x", "gone@x", ""}) {
        // Five requesters times six requests: 30 refusals, each checked on its own.
        for (const AdminRequest& request : kAdministratorOnly) {
            ExpectRefused(request, pszRequester);
        }
    }
}

TEST_F(AdminHandlersTest, ChangesOfAnotherUserNeedTheAdministratorRight) {
    // rita@x is not tried here: every request in this table concerns her own record.
    for (const char* pszRequester : {"bob@x", "nobody@x", "gone@x", ""}) {
        for (const AdminRequest& request : kSelfOrAdministrator) {
            ExpectRefused(request, pszRequester);
        }
    }
}

// Subject and requester are both gone@x: a user deleted since the last load is refused even for
// their own record, and the line has no parentheses.
TEST_F(AdminHandlersTest, ADeletedUserCannotChangeTheirOwnRecord) {
    const AdminRequest requests[] = {
        {"Change User Name", &CRequestHandler::HandleChangeUserName, CMD_CHANGE_USER_NAME,
         [](const std::string& r) {
             return std::vector<RequestField>{"gone@x", "G", "G", r};
         },
         "gone@x"},
        {"Change User Password", &CRequestHandler::HandleChangeUserPassword,
         CMD_CHANGE_USER_PASSWORD,
         [](const std::string& r) {
             return std::vector<RequestField>{"gone@x", "new", "gonepw", r};
         },
         "gone@x"},
    };
    for (const AdminRequest& request : requests) {
        ExpectRefused(request, "gone@x");
    }
}

TEST_F(AdminHandlersTest, AShortBodyHasNoRequester) {
    // An empty body has no fields, so neither subject nor requester can be read: result 1 and a
    // log line with nothing after " - ".
    EXPECT_EQ(CallRaw(&CRequestHandler::HandleAddUser, CMD_ADD_USER, {}),
              ResultReply(CMD_ADD_USER, 1));
    EXPECT_EQ(TakeLogLines(), Lines{"Add User: Unknown Error - "});
    // Even this refusal of Add Department carries the id field, 0.
    EXPECT_EQ(CallRaw(&CRequestHandler::HandleAddDepartment, CMD_ADD_DEPARTMENT, {}),
              AddDepartmentReply(1, 0));
    EXPECT_EQ(TakeLogLines(), Lines{"Add Department: Unknown Error - "});
}

TEST_F(AdminHandlersTest, AUserChangesTheirOwnInformationNameAndPassword) {
    // The requester differs from the e-mail in letter case only.
    EXPECT_EQ(Call(&CRequestHandler::HandleUpdateUserInfo, CMD_UPDATE_USER_INFO,
                   {"bob@x", kSupport, " Desk 7 ", "BOB@X"}),
              ResultReply(CMD_UPDATE_USER_INFO, 0));
    // No parentheses: the requester "BOB@X" matched the subject "bob@x" ignoring case.
    EXPECT_EQ(TakeLogLines(), Lines{"Update User Info: User Info Updated - bob@x"});
    const CUserInfo* pBob = g_Database.m_Users.FindByEmail("bob@x");
    EXPECT_EQ(pBob->GetDeptId(), kSupport);
    // The update sets the info version to 1 and keeps the text with its leading and trailing
    // spaces.
    EXPECT_EQ(pBob->GetInfoVer(), 1);
    EXPECT_EQ(pBob->GetUserInfo(), " Desk 7 ");

    EXPECT_EQ(Call(&CRequestHandler::HandleChangeUserName, CMD_CHANGE_USER_NAME,
                   {"BOB@X", "Robert", "Brown", "bob@x"}),
              ResultReply(CMD_CHANGE_USER_NAME, 0));
    // The subject is logged as sent, "BOB@X", with the new name in parentheses.
    EXPECT_EQ(TakeLogLines(), Lines{"Change User Name: Name Changed (Robert Brown) - BOB@X"});
    EXPECT_EQ(pBob->GetFName(), "Robert");

    // The old password "BOBPW" is accepted for Bob's, given in another letter case, as the logins
    // below also compare without case.
    EXPECT_EQ(Call(&CRequestHandler::HandleChangeUserPassword, CMD_CHANGE_USER_PASSWORD,
                   {"bob@x", "n3w-pw", "BOBPW", "bob@x"}),
              ResultReply(CMD_CHANGE_USER_PASSWORD, 0));
    EXPECT_EQ(TakeLogLines(), Lines{"Change User Password: Password Changed - bob@x"});

    // The new password signs in; the old one no longer does.
    const auto login = [this](const char* pszPassword) {
        const std::vector<uint8_t> reply =
            Call(&CRequestHandler::HandleUserLogin, CMD_USER_LOGIN, {"bob@x", pszPassword, ""});
        // The login's own log line is taken off so later checks start empty.
        TakeLogLines();
        // Bytes 4 to 8 of the reply are the result field after the command code.
        return std::vector<uint8_t>(reply.begin() + 4, reply.begin() + 8);
    };
    // The new password in upper case signs in with result 0; the old one now gets 4.
    EXPECT_EQ(login("N3W-PW"), CWire().Int(0).Bytes());
    EXPECT_EQ(login("bobpw"), CWire().Int(4).Bytes());
}

TEST_F(AdminHandlersTest, UserInformationAboveItsLimitIsRefusedAndChangesNothing) {
    ASSERT_EQ(Call(&CRequestHandler::HandleUpdateUserInfo, CMD_UPDATE_USER_INFO,
                   {"bob@x", kSupport, "Desk 7", "bob@x"}),
              ResultReply(CMD_UPDATE_USER_INFO, 0));
    // Takes the first update's log line so the next check sees only the refusal's.
    TakeLogLines();
    // 65536 characters is the largest text taken; strOver has 65537.
    const std::string strAtLimit(64 * 1024, 'i');
    const std::string strOver = strAtLimit + "i";
    // Result 5 refuses the whole request: the department kSales sent with it is not taken either,
    // as the loop checks.
    EXPECT_EQ(Call(&CRequestHandler::HandleUpdateUserInfo, CMD_UPDATE_USER_INFO,
                   {"bob@x", kSales, strOver, "bob@x"}),
              ResultReply(CMD_UPDATE_USER_INFO, 5));
    EXPECT_EQ(TakeLogLines(), Lines{"Update User Info: User Info Too Long - bob@x"});
    // Neither memory nor the table took any of it: a reload finds the old text.
    for (int nPass = 0; nPass < 2; ++nPass) {
        // Pass 0 checks memory right after the refusal, pass 1 checks again after LoadAll reread
        // the tables.
        const CUserInfo* pBob = g_Database.m_Users.FindByEmail("bob@x");
        ASSERT_NE(pBob, nullptr);
        EXPECT_EQ(pBob->GetUserInfo(), "Desk 7") << nPass;
        EXPECT_EQ(pBob->GetInfoVer(), 1) << nPass;
        EXPECT_EQ(pBob->GetDeptId(), kSupport) << nPass;
        g_Database.LoadAll();
    }
    // The limit itself is taken.
    EXPECT_EQ(Call(&CRequestHandler::HandleUpdateUserInfo, CMD_UPDATE_USER_INFO,
                   {"bob@x", kSales, strAtLimit, "bob@x"}),
              ResultReply(CMD_UPDATE_USER_INFO, 0));
    TakeLogLines();
    // Exactly 65536 characters are stored and read back unchanged.
    EXPECT_EQ(g_Database.m_Users.FindByEmail("bob@x")->GetUserInfo(), strAtLimit);
}

// ---- Results and texts ------------------------------------------------------------------

TEST_F(AdminHandlersTest, EachRequestAnswersItsResultsWithTheirTexts) {
    const std::string strLong(101, 'e');
    struct Case {
        HandlerMember member;
        int32_t nCode;
        std::vector<RequestField> fields;
        int32_t nResult;
        std::string strLine;
    };
    // The cases run in order on one database and later ones rely on earlier ones: Support is
    // deleted and then not found, and Sales is renamed to Field, so the too-long rename logs
    // "Field to ...".
    const Case cases[] = {
        {&CRequestHandler::HandleAddUser,
         CMD_ADD_USER,
         {"new@x", "Nia", "New", "pw", 7, 0, 5, "admin@x"},
         0,
         "Add User: User Added - new@x (admin@x)"},
        {&CRequestHandler::HandleAddUser,
         CMD_ADD_USER,
         {"BOB@X", "B", "B", "pw", 0, 0, 0, "admin@x"},
         8,
         "Add User: User Already Exists - BOB@X (admin@x)"},
        {&CRequestHandler::HandleAddUser,
         CMD_ADD_USER,
         {strLong, "L", "L", "pw", 0, 0, 0, "admin@x"},
         5,
         "Add User: E-mail Address Too Long - " + strLong + " (admin@x)"},
        // A user deleted since the last load gives way to the new one.
        {&CRequestHandler::HandleAddUser,
         CMD_ADD_USER,
         {"gone@x", "Gil", "Gone", "pw", 0, 0, 0, "boss@x"},
         0,
         "Add User: User Added - gone@x (boss@x)"},
        {&CRequestHandler::HandleUpdateUserInfo,
         CMD_UPDATE_USER_INFO,
         {"rita@x", 0, "Front", "admin@x"},
         0,
         "Update User Info: User Info Updated - rita@x (admin@x)"},
        {&CRequestHandler::HandleUpdateUserInfo,
         CMD_UPDATE_USER_INFO,
         {"nobody@x", 0, "Front", "admin@x"},
         3,
         "Update User Info: User Not Found - nobody@x (admin@x)"},
        {&CRequestHandler::HandleDeleteUser,
         CMD_DELETE_USER,
         {"nobody@x", "admin@x"},
         3,
         "Delete User: User Not Found - nobody@x (admin@x)"},
        {&CRequestHandler::HandleModifyRights,
         CMD_MODIFY_RIGHTS,
         {"bob@x", 1, 1, "admin@x"},
         0,
         "Modify Rights: Administrator - bob@x (admin@x)"},
        {&CRequestHandler::HandleModifyRights,
         CMD_MODIFY_RIGHTS,
         {"bob@x", 0, 3, "admin@x"},
         0,
         "Modify Rights: Receptionist - bob@x (admin@x)"},
        {&CRequestHandler::HandleModifyRights,
         CMD_MODIFY_RIGHTS,
         {"bob@x", 0, 0, "admin@x"},
         0,
         "Modify Rights: Normal - bob@x (admin@x)"},
        {&CRequestHandler::HandleModifyRights,
         CMD_MODIFY_RIGHTS,
         {"nobody@x", 1, 0, "admin@x"},
         3,
         "Modify Rights: User Not Found - nobody@x (admin@x)"},
        {&CRequestHandler::HandleChangeUserPassword,
         CMD_CHANGE_USER_PASSWORD,
         {"nobody@x", "new", "old", "admin@x"},
         3,
         "Change User Password: User Not Found - nobody@x (admin@x)"},
        {&CRequestHandler::HandleChangeUserPassword,
         CMD_CHANGE_USER_PASSWORD,
         {"rita@x", "new", "wrong", "admin@x"},
         4,
         "Change User Password: Incorrect Old Password - rita@x (admin@x)"},
        {&CRequestHandler::HandleChangeUserName,
         CMD_CHANGE_USER_NAME,
         {"rita@x", "F1", "L1", "admin@x"},
         0,
         "Change User Name: Name Changed (F1 L1) - rita@x (admin@x)"},
        {&CRequestHandler::HandleChangeUserName,
         CMD_CHANGE_USER_NAME,
         {"rita@x", "F1", "", "admin@x"},
         0,
         "Change User Name: Name Changed (F1 ) - rita@x (admin@x)"},
        {&CRequestHandler::HandleChangeUserName,
         CMD_CHANGE_USER_NAME,
         {"nobody@x", "F1", "L1", "admin@x"},
         3,
         "Change User Name: User Not Found - nobody@x (admin@x)"},
        {&CRequestHandler::HandleDeleteUser,
         CMD_DELETE_USER,
         {"Rita@x", "admin@x"},
         0,
         "Delete User: User Deleted - Rita@x (admin@x)"},
        {&CRequestHandler::HandleDeleteDepartment,
         CMD_DELETE_DEPARTMENT,
         {kSupport, "admin@x"},
         0,
         "Delete Department: Department Deleted - Support (admin@x)"},
        // Deleted just above: no longer found, and no name for the line.
        {&CRequestHandler::HandleDeleteDepartment,
         CMD_DELETE_DEPARTMENT,
         {kSupport, "admin@x"},
         3,
         "Delete Department: Department Not Found -  (admin@x)"},
        {&CRequestHandler::HandleDeleteDepartment,
         CMD_DELETE_DEPARTMENT,
         {999, "admin@x"},
         3,
         "Delete Department: Department Not Found -  (admin@x)"},
        {&CRequestHandler::HandleRenameDepartment,
         CMD_RENAME_DEPARTMENT,
         {kSales, "Field", "admin@x"},
         0,
         "Rename Department: Department Renamed - Sales to Field (admin@x)"},
        {&CRequestHandler::HandleRenameDepartment,
         CMD_RENAME_DEPARTMENT,
         {kSales, std::string(81, 'n'), "admin@x"},
         5,
         "Rename Department: Department Name Too Long - Field to " + std::string(81, 'n') +
             " (admin@x)"},
        {&CRequestHandler::HandleRenameDepartment,
         CMD_RENAME_DEPARTMENT,
         {999, "Nowhere", "admin@x"},
         3,
         "Rename Department: Department Not Found -  to Nowhere (admin@x)"},
    };
    // SCOPED_TRACE names a failing case by its expected log line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strLine);
        EXPECT_EQ(Call(c.member, c.nCode, c.fields), ResultReply(c.nCode, c.nResult));
        // Each case writes exactly one log line, taken before the next case runs.
        EXPECT_EQ(TakeLogLines(), Lines{c.strLine});
    }

    const CUserInfo* pNew = g_Database.m_Users.FindByEmail("new@x");
    ASSERT_NE(pNew, nullptr);
    // Department id ahead of the rights on the wire: 7, administrator 0, receptionist 5.
    EXPECT_EQ(pNew->GetDeptId(), 7);
    // Sent as administrator 0 and receptionist 5, the new user reads back as 0 and 2.
    EXPECT_EQ(pNew->IsAdministrator(), 0);
    EXPECT_EQ(pNew->IsReceptionist(), 2);
    const CUserInfo* pBob = g_Database.m_Users.FindByEmail("bob@x");
    // Bob's last Modify Rights above was Normal, which clears both rights.
    EXPECT_EQ(pBob->IsAdministrator(), 0);
    EXPECT_EQ(pBob->IsReceptionist(), 0);
    // Rita was deleted as "Rita@x": the e-mail matched ignoring case.
    EXPECT_NE(g_Database.m_Users.FindByEmail("rita@x")->IsDeleted(), 0);
    // The failed over-long rename left the name from the successful one.
    EXPECT_EQ(g_Database.m_Departments.FindById(kSales, 0)->GetName(), "Field");
}

TEST_F(AdminHandlersTest, OnlyAnAdministratorMayGiveTheResetValue) {
    // Bob, without rights, for his own password.
    EXPECT_EQ(Call(&CRequestHandler::HandleChangeUserPassword, CMD_CHANGE_USER_PASSWORD,
                   {"bob@x", "n3w", kResetValue, "bob@x"}),
              ResultReply(CMD_CHANGE_USER_PASSWORD, 4));
    // Bob giving the reset value as his own old password is treated as a wrong old password,
    // result 4.
    EXPECT_EQ(TakeLogLines(), Lines{"Change User Password: Incorrect Old Password - bob@x"});
    // An administrator for Bob's, the reset value in any letter case.
    EXPECT_EQ(Call(&CRequestHandler::HandleChangeUserPassword, CMD_CHANGE_USER_PASSWORD,
                   {"bob@x", "n3w", "rESET4ADMINS", "admin@x"}),
              ResultReply(CMD_CHANGE_USER_PASSWORD, 0));
    EXPECT_EQ(TakeLogLines(), Lines{"Change User Password: Password Changed - bob@x (admin@x)"});
}

TEST_F(AdminHandlersTest, EveryAddDepartmentReplyCarriesAnId) {
    struct Case {
        std::string strName;
        int32_t nResult;
        int32_t nId;
        std::string strLine;
    };
    // Ids count up from 34002 and a refused add takes none: the refused "sales" between the two
    // successful adds leaves them one apart.
    const Case cases[] = {
        {"Ops", 0, 34002, "Add Department: Department Added - Ops (admin@x)"},
        {"sales", 8, 0, "Add Department: Already Exists - sales (admin@x)"},
        {std::string(80, 'd'), 0, 34003,
         "Add Department: Department Added - " + std::string(80, 'd') + " (admin@x)"},
        {std::string(81, 'd'), 5, 0,
         "Add Department: Department Name Too Long - " + std::string(81, 'd') + " (admin@x)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strLine);
        // "sales" meets Sales ignoring case (result 8); 80 characters is taken and 81 refused with
        // 5.
        EXPECT_EQ(
            Call(&CRequestHandler::HandleAddDepartment, CMD_ADD_DEPARTMENT, {c.strName, "admin@x"}),
            AddDepartmentReply(c.nResult, c.nId));
        EXPECT_EQ(TakeLogLines(), Lines{c.strLine});
    }
}

TEST_F(AdminHandlersTest, RenamingToAnotherDepartmentsNameLogsTheNewName) {
    // "support" is another department's name in other case: result 8, and the line names only the
    // new name, without "Sales to".
    EXPECT_EQ(Call(&CRequestHandler::HandleRenameDepartment, CMD_RENAME_DEPARTMENT,
                   {kSales, "support", "admin@x"}),
              ResultReply(CMD_RENAME_DEPARTMENT, 8));
    EXPECT_EQ(TakeLogLines(), Lines{"Rename Department: Already Exists - support (admin@x)"});
    // Its own name in other letter case is no conflict.
    EXPECT_EQ(Call(&CRequestHandler::HandleRenameDepartment, CMD_RENAME_DEPARTMENT,
                   {kSales, "SALES", "admin@x"}),
              ResultReply(CMD_RENAME_DEPARTMENT, 0));
    EXPECT_EQ(TakeLogLines(),
              Lines{"Rename Department: Department Renamed - Sales to SALES (admin@x)"});
}
