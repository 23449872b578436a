// Tests of the board requests: connection test, sign-in, the poll for changes, status changes,
// the retired install-path request and the status-history query, checked byte for byte with
// their log lines.
#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "RequestHandlerFixture.h"
#include "core/CServerSettings.h"
#include "core/CommandCodes.h"
#include "platform/Endian.h"
#include "server/data/CBoardDatabase.h"
#include "server/data/PasswordDigest.h"
#include "server/handlers/CommandDispatch.h"
#include "server/handlers/HandlerSupport.h"

namespace {

using Lines = std::vector<std::string>;

// A user record of a Get Changes reply as the test expects it.
struct ExpectedUser {
    std::string strEmail;
    std::string strFName;
    std::string strLName;
    int32_t nDeptId;
    int32_t nStatus;
    std::string strMessage;
    int32_t tDateTime;
    int32_t nAdministrator;
    int32_t nReceptionist;
    int32_t nDeleted;
    int32_t nInfoVer;
    std::string strUserInfo;
};

void AppendUser(CWire& wire, const ExpectedUser& u) {
    wire.Str(u.strEmail).Str(u.strFName).Str(u.strLName).Int(u.nDeptId).Int(u.nStatus);
    wire.Str(u.strMessage).Int(u.tDateTime).Int(u.nAdministrator).Int(u.nReceptionist);
    wire.Int(u.nDeleted).Int(u.nInfoVer).Str(u.strUserInfo);
}

// The users of the fixture's board as built, all stamped at the start time.
std::vector<ExpectedUser> StartUsers() {
    const int32_t t = RequestHandlerTest::kStartTime;
    const int32_t nSales = RequestHandlerTest::kSales;
    return {
        {"admin@x", "Ann", "Admin", 0, 0, "", t, 1, 0, 0, 0, ""},
        {"bob@x", "Bob", "Brown", nSales, 0, "", t, 0, 0, 0, 0, ""},
        {"rita@x", "Rita", "Reed", 0, 0, "", t, 0, 2, 0, 0, ""},
        {"boss@x", "Bea", "Boss", 0, 0, "", t, 1, 2, 0, 0, ""},
        {"gone@x", "Gil", "Gone", 0, 0, "", t, 1, 0, 0x8000, 0, ""},
    };
}

int32_t ReplyInt(const std::vector<uint8_t>& reply, size_t nOffset) {
    if (reply.size() < nOffset + 4) {
        ADD_FAILURE() << "reply of " << reply.size() << " bytes";
        return 0;
    }
    return static_cast<int32_t>(DecodeLE32(reply.data() + nOffset));
}

void AppendDepartment(CWire& wire, const std::string& strName, int32_t nId, int32_t bDeleted) {
    wire.Str(strName).Int(nId).Int(bDeleted);
}

}  // namespace

// ---- Connection Test --------------------------------------------------------------------

TEST_F(RequestHandlerTest, ConnectionTestAnswersWhetherTheServerKnowsTheEmail) {
    struct Case {
        std::string strEmail;
        int32_t nResult;
        std::string strLine;
    };
    const Case cases[] = {
        {"bob@x", 0, "Connection Test: Test Passed - bob@x"},
        {"BoB@X", 0, "Connection Test: Test Passed - BoB@X"},
        // Deleted since the last load: still known.
        {"gone@x", 0, "Connection Test: Test Passed - gone@x"},
        {"nobody@x", 3, "Connection Test: User Not Found - nobody@x"},
        {" bob@x", 3, "Connection Test: User Not Found -  bob@x"},
        {"", 3, "Connection Test: User Not Found - "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strEmail);
        EXPECT_EQ(Call(&CRequestHandler::HandleConnectionTest, CMD_CONNECTION_TEST, {c.strEmail}),
                  CWire().Int(CMD_CONNECTION_TEST).Int(c.nResult).Bytes());
        EXPECT_EQ(TakeLogLines(), Lines{c.strLine});
    }
}

TEST_F(RequestHandlerTest, ConnectionTestWithAShortBodyReadsAnEmptyEmail) {
    // Only two bytes of the reserved integer: every field reads as 0 or empty.
    EXPECT_EQ(CallRaw(&CRequestHandler::HandleConnectionTest, CMD_CONNECTION_TEST, {0x01, 0x02}),
              CWire().Int(CMD_CONNECTION_TEST).Int(3).Bytes());
    EXPECT_EQ(TakeLogLines(), Lines{"Connection Test: User Not Found - "});
}

// ---- User Login -------------------------------------------------------------------------

namespace {

std::vector<uint8_t> LoginReply(int32_t nResult, int32_t bSignedIn, int32_t nAdmin,
                                int32_t nReceptionist) {
    return CWire()
        .Int(CMD_USER_LOGIN)
        .Int(nResult)
        .Int(bSignedIn)
        .Str("")
        .Int(320)
        .Int(nAdmin)
        .Int(nReceptionist)
        .Str("")
        .Bytes();
}

// The salted proof a client forms from a user's stored digest and its salt.
std::string SaltedProof(const std::string& strEmail, const std::string& strSalt) {
    const CUserInfo* pUser = g_Database.m_Users.FindByEmail(strEmail);
    return std::to_string(GetPasswordDigest(strSalt, std::to_string(pUser->GetPassword())));
}

}  // namespace

TEST_F(RequestHandlerTest, UserLoginByPassword) {
    struct Case {
        std::string strEmail;
        std::string strPassword;
        std::string strSalt;
        int32_t nResult;
        int32_t bSignedIn;
        int32_t nAdmin;
        int32_t nReceptionist;
        std::string strLine;
    };
    const Case cases[] = {
        {"bob@x", "bobpw", "", 0, 1, 0, 0, "User Login: Login Successful - bob@x"},
        {"BOB@x", "BoBPW", "", 0, 1, 0, 0, "User Login: Login Successful - BOB@x"},
        // The password itself is proof whatever salt comes with it.
        {"bob@x", "bobpw", "pepper", 0, 1, 0, 0, "User Login: Login Successful - bob@x"},
        {"admin@x", "SECRET", "", 0, 1, 1, 0, "User Login: Login Successful - admin@x"},
        {"rita@x", "ritapw", "", 0, 1, 0, 2, "User Login: Login Successful - rita@x"},
        {"boss@x", "bosspw", "", 0, 1, 1, 2, "User Login: Login Successful - boss@x"},
        {"bob@x", "bobpw ", "", 4, 0, 0, 0, "User Login: Incorrect Password - bob@x"},
        {"bob@x", "ritapw", "", 4, 0, 0, 0, "User Login: Incorrect Password - bob@x"},
        {"bob@x", "", "", 4, 0, 0, 0, "User Login: Incorrect Password - bob@x"},
        {"boss@x", "wrong", "", 4, 0, 0, 0, "User Login: Incorrect Password - boss@x"},
        {"nobody@x", "bobpw", "", 3, 0, 0, 0, "User Login: User Not Found - nobody@x"},
        {"gone@x", "gonepw", "", 3, 0, 0, 0, "User Login: User Not Found - gone@x"},
        {"", "", "", 3, 0, 0, 0, "User Login: User Not Found - "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strEmail + " / " + c.strPassword);
        EXPECT_EQ(Call(&CRequestHandler::HandleUserLogin, CMD_USER_LOGIN,
                       {c.strEmail, c.strPassword, c.strSalt}),
                  LoginReply(c.nResult, c.bSignedIn, c.nAdmin, c.nReceptionist));
        EXPECT_EQ(TakeLogLines(), Lines{c.strLine});
    }
}

TEST_F(RequestHandlerTest, UserLoginBySaltedProof) {
    const std::string strProof = SaltedProof("boss@x", "n0nce-17");
    ASSERT_NE(strProof, SaltedProof("boss@x", "n0nce-18"));

    struct Case {
        std::string strPassword;
        std::string strSalt;
        int32_t nResult;
    };
    const Case cases[] = {
        {strProof, "n0nce-17", 0},
        // The proof belongs to its salt.
        {strProof, "n0nce-18", 4},
        // An empty salt is no key: no salted proof, and the proof is no password.
        {strProof, "", 4},
        // Nor does a proof formed as if an empty salt were a key.
        {SaltedProof("boss@x", ""), "", 4},
        {SaltedProof("boss@x", "n0nce-17") + "0", "n0nce-17", 4},
        // Another user's proof does not sign this one in.
        {SaltedProof("bob@x", "n0nce-17"), "n0nce-17", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strPassword + " / " + c.strSalt);
        const bool bOk = c.nResult == 0;
        EXPECT_EQ(Call(&CRequestHandler::HandleUserLogin, CMD_USER_LOGIN,
                       {"boss@x", c.strPassword, c.strSalt}),
                  LoginReply(c.nResult, bOk ? 1 : 0, bOk ? 1 : 0, bOk ? 2 : 0));
        // Neither the proof nor the salt reaches the log.
        EXPECT_EQ(TakeLogLines(), Lines{bOk ? "User Login: Login Successful - boss@x"
                                            : "User Login: Incorrect Password - boss@x"});
    }
}

TEST_F(RequestHandlerTest, UserLoginRepliesWithTheVersionOfTheSettings) {
    g_Settings.m_nVersion = 415;
    const std::vector<uint8_t> reply =
        Call(&CRequestHandler::HandleUserLogin, CMD_USER_LOGIN, {"bob@x", "bobpw", ""});
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 16, reply.begin() + 20),
              CWire().Int(415).Bytes());
}

// ---- Get Changes ------------------------------------------------------------------------
// The "now" of a reply is the last whole second before the record clock's: Now() - 1.

TEST_F(RequestHandlerTest, GetChangesFromZeroSendsEveryRecordWithItsInformation) {
    ASSERT_EQ(g_Database.UpdateUserInfo("bob@x", kSales, "Desk 12"), RESULT_SUCCESS);
    Advance(30);

    CWire expected;
    expected.Int(CMD_GET_CHANGES).Int(5).Int(2).Int(0).Int(Now() - 1).Int(kStartTime);
    const int32_t t = kStartTime;
    AppendUser(expected, {"admin@x", "Ann", "Admin", 0, 0, "", t, 1, 0, 0, 0, ""});
    AppendUser(expected, {"bob@x", "Bob", "Brown", kSales, 0, "", t, 0, 0, 0, 1, "Desk 12"});
    AppendUser(expected, {"rita@x", "Rita", "Reed", 0, 0, "", t, 0, 2, 0, 0, ""});
    AppendUser(expected, {"boss@x", "Bea", "Boss", 0, 0, "", t, 1, 2, 0, 0, ""});
    AppendUser(expected, {"gone@x", "Gil", "Gone", 0, 0, "", t, 1, 0, 0x8000, 0, ""});
    AppendDepartment(expected, "Sales", kSales, 0);
    AppendDepartment(expected, "Support", kSupport, 0);

    // Since 0 with the server's own load time sends everything too: every record changed
    // after 0.
    for (const int32_t tClientLoad : {0, kStartTime}) {
        SCOPED_TRACE(tClientLoad);
        EXPECT_EQ(Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {0, tClientLoad}),
                  expected.Bytes());
    }
    // The poll writes no log line.
    EXPECT_TRUE(TakeLogLines().empty());
}

TEST_F(RequestHandlerTest, GetChangesSinceTheLastPollSendsOnlyWhatChanged) {
    ASSERT_EQ(g_Database.UpdateUserInfo("rita@x", 0, "Front desk"), RESULT_SUCCESS);
    Advance(10);
    const int32_t tPoll = Now();
    const std::vector<uint8_t> first =
        Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {0, 0});
    // The client takes "now" and the load time from the reply for its next poll.
    ASSERT_GE(first.size(), 24u);
    ASSERT_EQ(std::vector<uint8_t>(first.begin() + 16, first.begin() + 24),
              CWire().Int(tPoll - 1).Int(kStartTime).Bytes());

    // Nothing changed since: the counts are 0 and the reply ends after the header.
    Advance(1);
    EXPECT_EQ(
        Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {tPoll, kStartTime}),
        CWire().Int(CMD_GET_CHANGES).Int(0).Int(0).Int(0).Int(Now() - 1).Int(kStartTime).Bytes());

    // A status change of rita and a renamed department; rita's information is older than the
    // poll, so it comes as 0 and the empty text.
    Advance(4);
    const int32_t tChange = Now();
    ASSERT_EQ(g_Database.SetUserStatus("rita@x", 1, "Lunch", "rita@x", 0), RESULT_SUCCESS);
    ASSERT_EQ(g_Database.RenameDepartment(kSupport, "Help Desk"), RESULT_SUCCESS);
    Advance(2);
    CWire expected;
    expected.Int(CMD_GET_CHANGES).Int(1).Int(1).Int(0).Int(Now() - 1).Int(kStartTime);
    AppendUser(expected, {"rita@x", "Rita", "Reed", 0, 1, "Lunch", tChange, 0, 2, 0, 0, ""});
    AppendDepartment(expected, "Help Desk", kSupport, 0);
    EXPECT_EQ(Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {tPoll, kStartTime}),
              expected.Bytes());

    // The comparison is strict: a record changed exactly at "since" is not sent again.
    const std::vector<uint8_t> atChange =
        Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {tChange, kStartTime});
    EXPECT_EQ(std::vector<uint8_t>(atChange.begin() + 4, atChange.begin() + 12),
              CWire().Int(0).Int(0).Bytes());
    EXPECT_EQ(atChange.size(), 24u);
    const std::vector<uint8_t> beforeChange =
        Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {tChange - 1, kStartTime});
    EXPECT_EQ(std::vector<uint8_t>(beforeChange.begin() + 4, beforeChange.begin() + 12),
              CWire().Int(1).Int(1).Bytes());
}

// Tried as a client polls: the next poll's "since" is the last reply's "now". A change made
// after a reply but within its second of the record clock must be in the next reply, whether
// that poll comes in the same second or a later one.
TEST_F(RequestHandlerTest, GetChangesMissesNoChangeMadeInTheSecondOfTheLastReply) {
    for (const int32_t nPollAfter : {0, 1, 5}) {
        SCOPED_TRACE(nPollAfter);
        Advance(10);
        const std::vector<uint8_t> first =
            Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {0, kStartTime});
        const int32_t tSince = ReplyInt(first, 16);
        const std::string strMessage = "Back at " + std::to_string(nPollAfter);
        ASSERT_EQ(g_Database.SetUserStatus("bob@x", 1, strMessage, "bob@x", 0), RESULT_SUCCESS);
        Advance(nPollAfter);
        const std::vector<uint8_t> next =
            Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {tSince, kStartTime});
        EXPECT_EQ(ReplyInt(next, 4), 1);
        const std::string strReply(next.begin(), next.end());
        EXPECT_NE(strReply.find(strMessage), std::string::npos);
        // Once its second is over the change stops coming: of two more polls a second apart
        // (the first may send it once more), the second sends nothing.
        std::vector<uint8_t> after = next;
        for (int i = 0; i < 2; ++i) {
            Advance(1);
            after = Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES,
                         {ReplyInt(after, 16), kStartTime});
        }
        EXPECT_EQ(ReplyInt(after, 4), 0);
    }
}

// Every poll carries each user as it is then, whatever a poll before it wrote: one change of
// each kind after another, each followed by a full poll.
TEST_F(RequestHandlerTest, GetChangesCarriesEachUserAsItIsAfterEveryKindOfChange) {
    ExpectedUser bob = StartUsers()[1];
    const auto bobInFullPoll = [&] {
        CWire record;
        AppendUser(record, bob);
        const std::vector<uint8_t> bytes = record.Bytes();
        const std::vector<uint8_t> reply =
            Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {0, kStartTime});
        return std::search(reply.begin(), reply.end(), bytes.begin(), bytes.end()) != reply.end();
    };
    ASSERT_TRUE(bobInFullPoll());
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"status",
         [&] {
             ASSERT_EQ(g_Database.SetUserStatus("bob@x", 1, "Lunch", "bob@x", 0), RESULT_SUCCESS);
             bob.nStatus = 1;
             bob.strMessage = "Lunch";
             bob.tDateTime = Now();
         }},
        {"name",
         [&] {
             ASSERT_EQ(g_Database.ChangeUserName("bob@x", "Rob", "Black"), RESULT_SUCCESS);
             bob.strFName = "Rob";
             bob.strLName = "Black";
         }},
        {"rights",
         [&] {
             ASSERT_EQ(g_Database.ModifyRights("bob@x", 1, 1), RESULT_SUCCESS);
             bob.nAdministrator = 1;
             bob.nReceptionist = 2;
         }},
        {"information",
         [&] {
             ASSERT_EQ(g_Database.UpdateUserInfo("bob@x", kSupport, "Desk 9"), RESULT_SUCCESS);
             bob.nDeptId = kSupport;
             bob.nInfoVer = 1;
             bob.strUserInfo = "Desk 9";
         }},
        {"deletion",
         [&] {
             ASSERT_EQ(g_Database.DeleteUser("bob@x"), RESULT_SUCCESS);
             bob.nDeleted = 0x8000;
         }},
    };
    for (const auto& [strKind, change] : changes) {
        SCOPED_TRACE(strKind);
        Advance(1);
        change();
        EXPECT_TRUE(bobInFullPoll());
    }
}

TEST_F(RequestHandlerTest, GetChangesSendsDeletionsUntilTheNextLoad) {
    Advance(10);
    const int32_t tPoll = Now();
    Advance(5);
    ASSERT_EQ(g_Database.DeleteDepartment(kSupport), RESULT_SUCCESS);
    ASSERT_EQ(g_Database.DeleteUser("rita@x"), RESULT_SUCCESS);
    CWire expected;
    expected.Int(CMD_GET_CHANGES).Int(1).Int(1).Int(0).Int(Now() - 1).Int(kStartTime);
    AppendUser(expected, {"rita@x", "Rita", "Reed", 0, 0, "", kStartTime, 0, 2, 0x8000, 0, ""});
    AppendDepartment(expected, "Support", kSupport, 1);
    EXPECT_EQ(Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {tPoll, kStartTime}),
              expected.Bytes());
}

TEST_F(RequestHandlerTest, GetChangesAfterAReloadSendsEverythingAgain) {
    ASSERT_EQ(g_Database.UpdateUserInfo("bob@x", kSales, "Desk 12"), RESULT_SUCCESS);
    Advance(20);
    g_Database.LoadAll();
    const int32_t tLoad = Now();
    ASSERT_EQ(g_Database.m_tLastLoad, tLoad);
    Advance(20);

    // A "since" later than every change: the old load time alone makes every record go out,
    // and the information goes with a record only when it changed after "since".
    const int32_t tSince = Now();
    CWire expected;
    expected.Int(CMD_GET_CHANGES).Int(4).Int(2).Int(0).Int(Now() - 1).Int(tLoad);
    const int32_t t = kStartTime;
    AppendUser(expected, {"admin@x", "Ann", "Admin", 0, 0, "", t, 1, 0, 0, 0, ""});
    AppendUser(expected, {"bob@x", "Bob", "Brown", kSales, 0, "", t, 0, 0, 0, 0, ""});
    AppendUser(expected, {"rita@x", "Rita", "Reed", 0, 0, "", t, 0, 2, 0, 0, ""});
    AppendUser(expected, {"boss@x", "Bea", "Boss", 0, 0, "", t, 1, 2, 0, 0, ""});
    AppendDepartment(expected, "Sales", kSales, 0);
    AppendDepartment(expected, "Support", kSupport, 0);
    EXPECT_EQ(Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {tSince, kStartTime}),
              expected.Bytes());

    // With the new load time nothing is newer than "since".
    EXPECT_EQ(Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {tSince, tLoad}).size(),
              24u);
    // The information of a record reloaded after "since" goes with it.
    const std::vector<uint8_t> fromBefore =
        Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {tLoad - 1, tLoad});
    CWire bob;
    AppendUser(bob, {"bob@x", "Bob", "Brown", kSales, 0, "", t, 0, 0, 0, 1, "Desk 12"});
    const std::string strReply(fromBefore.begin(), fromBefore.end());
    EXPECT_NE(strReply.find(std::string(bob.Bytes().begin(), bob.Bytes().end())),
              std::string::npos);
}

TEST_F(RequestHandlerTest, GetChangesAfterTwoReloadsInOneSecondTellsTheClientToDropItsList) {
    Advance(10);
    g_Database.SettleAndLoadAll();
    const int32_t tFirstLoad = g_Database.m_tLastLoad;
    const std::vector<uint8_t> first =
        Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {0, 0});
    ASSERT_EQ(ReplyInt(first, 20), tFirstLoad);
    const int32_t tPoll = ReplyInt(first, 16);

    // Within the same second: the deletions leave the lists at the reload, so only a load time
    // of its own tells the client that its list is gone.
    ASSERT_EQ(g_Database.DeleteUser("rita@x"), RESULT_SUCCESS);
    ASSERT_EQ(g_Database.DeleteDepartment(kSupport), RESULT_SUCCESS);
    g_Database.SettleAndLoadAll();
    const int32_t tSecondLoad = g_Database.m_tLastLoad;
    EXPECT_NE(tSecondLoad, tFirstLoad);
    Advance(5);

    CWire expected;
    expected.Int(CMD_GET_CHANGES).Int(3).Int(1).Int(0).Int(Now() - 1).Int(tSecondLoad);
    for (const ExpectedUser& u : StartUsers()) {
        if (u.strEmail != "rita@x" && u.strEmail != "gone@x") {
            AppendUser(expected, u);
        }
    }
    AppendDepartment(expected, "Sales", kSales, 0);
    EXPECT_EQ(Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {tPoll, tFirstLoad}),
              expected.Bytes());
    // The client that took the new load time gets nothing more.
    EXPECT_EQ(
        Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {Now() - 1, tSecondLoad}).size(),
        24u);
}

TEST_F(RequestHandlerTest, GetChangesWithoutDepartmentsEndsAfterTheLastUser) {
    g_Database.m_Departments.RemoveAll();
    CWire expected;
    expected.Int(CMD_GET_CHANGES).Int(5).Int(0).Int(0).Int(Now() - 1).Int(kStartTime);
    for (const ExpectedUser& u : StartUsers()) {
        AppendUser(expected, u);
    }
    EXPECT_EQ(Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {0, 0}), expected.Bytes());

    // No users either: the header alone, 24 bytes.
    g_Database.m_Users.RemoveAll();
    EXPECT_EQ(
        Call(&CRequestHandler::HandleGetChanges, CMD_GET_CHANGES, {0, 0}),
        CWire().Int(CMD_GET_CHANGES).Int(0).Int(0).Int(0).Int(Now() - 1).Int(kStartTime).Bytes());
}

// ---- Set User Status --------------------------------------------------------------------

TEST_F(RequestHandlerTest, SetUserStatusAnswersWithTheResultAndTheServerTime) {
    struct Case {
        std::string strEmail;
        int32_t nStatus;
        std::string strMessage;
        std::string strSource;
        int32_t nResult;
        std::string strLine;
    };
    const Case cases[] = {
        {"bob@x", 5, "Lunch", "bob@x", 0, "Set User Status: In (Lunch) - bob@x"},
        {"BOB@X", 0, "", "Calendar Event", 0, "Set User Status: Out - BOB@X (Calendar Event)"},
        {"rita@x", -1, " back at 3 ", "", 0, "Set User Status: In ( back at 3 ) - rita@x"},
        {"nobody@x", 1, "Away", "desk-7", 3, "Set User Status: User not found - nobody@x (desk-7)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strEmail);
        Advance(7);
        EXPECT_EQ(Call(&CRequestHandler::HandleSetUserStatus, CMD_SET_USER_STATUS,
                       {c.strEmail, c.nStatus, c.strMessage, c.strSource}),
                  CWire().Int(CMD_SET_USER_STATUS).Int(c.nResult).Int(Now()).Bytes());
        EXPECT_EQ(TakeLogLines(), Lines{c.strLine});
        if (c.nResult == 0) {
            const CUserInfo* pUser = g_Database.m_Users.FindByEmail(c.strEmail);
            ASSERT_NE(pUser, nullptr);
            EXPECT_EQ(pUser->GetStatus(), c.nStatus);
            EXPECT_EQ(pUser->GetDateTime(), Now());
        }
    }
    EXPECT_EQ(g_Database.m_Users.FindByEmail("rita@x")->GetMessage(), "back at 3");
}

// ---- Get Client Install Path ------------------------------------------------------------

TEST_F(RequestHandlerTest, GetClientInstallPathIsDeprecated) {
    EXPECT_EQ(Call(&CRequestHandler::HandleGetClientInstallPath, CMD_GET_CLIENT_INSTALL_PATH,
                   {"win32-client"}),
              CWire().Int(CMD_GET_CLIENT_INSTALL_PATH).Int(3).Str("").Bytes());
    EXPECT_EQ(TakeLogLines(),
              Lines{"Get Client Install Path: This command is Deprecated -  (win32-client)"});
    EXPECT_EQ(Call(&CRequestHandler::HandleGetClientInstallPath, CMD_GET_CLIENT_INSTALL_PATH, {}),
              CWire().Int(CMD_GET_CLIENT_INSTALL_PATH).Int(3).Str("").Bytes());
    EXPECT_EQ(TakeLogLines(), Lines{"Get Client Install Path: This command is Deprecated - "});
}

// ---- Get Status History -----------------------------------------------------------------

namespace {

// 9 October 2012 14:03:07 UTC and the two days after it.
constexpr int32_t kDay1 = 1349791387;
constexpr int32_t kDay2 = kDay1 + 86400;
constexpr int32_t kDay3 = kDay1 + 2 * 86400;

struct HistoryRecord {
    std::string strEmail;
    int32_t nStatus;
    std::string strMessage;
    int32_t tTime;
    std::string strChange;
};

const HistoryRecord kHistory[] = {
    {"bob@x", 1, "Lunch", kDay1, ""},
    {"rita@x", 0, "Meeting", kDay2, "C"},
    {"bob@x", 0, "Home", kDay3, "R"},
};

}  // namespace

TEST_F(RequestHandlerTest, GetStatusHistoryReturnsTheRecordsOfThePeriod) {
    ASSERT_EQ(g_Database.SetUserStatus("bob@x", 1, "Lunch", "bob@x", kDay1), RESULT_SUCCESS);
    ASSERT_EQ(g_Database.SetUserStatus("rita@x", 0, "Meeting", "Calendar Event", kDay2),
              RESULT_SUCCESS);
    ASSERT_EQ(g_Database.SetUserStatus("bob@x", 0, "Home", "desk-7", kDay3), RESULT_SUCCESS);
    Advance(3);

    struct Case {
        std::string strEmail;
        int32_t tFrom;
        int32_t tTo;
        std::string strRequester;
        std::vector<int> records;  // indexes into kHistory
        std::string strLine;
    };
    const Case cases[] = {
        {"bob@x",
         kDay1,
         kDay3,
         "admin@x",
         {0, 2},
         "Get Status History 10/09/12 - 10/11/12: Records returned = 2 - bob@x (admin@x)"},
        // Any known user may ask, for every user with the empty e-mail.
        {"",
         kDay2,
         kDay3,
         "rita@x",
         {1, 2},
         "Get Status History 10/10/12 - 10/11/12: Records returned = 2 -  (rita@x)"},
        {"RITA@X",
         0,
         kDay3,
         "bob@x",
         {1},
         "Get Status History 01/01/70 - 10/11/12: Records returned = 1 - RITA@X (bob@x)"},
        {"bob@x",
         -1,
         kDay2,
         "admin@x",
         {0},
         "Get Status History Invalid DateTime - 10/10/12: Records returned = 1 - bob@x (admin@x)"},
        {"bob@x",
         kDay3,
         kDay1,
         "admin@x",
         {},
         "Get Status History 10/11/12 - 10/09/12: Records returned = 0 - bob@x (admin@x)"},
        {"bob@x",
         kDay1,
         kDay3,
         "nobody@x",
         {},
         "Get Status History 10/09/12 - 10/11/12: Records returned = 0 - bob@x (nobody@x)"},
        {"bob@x",
         kDay1,
         kDay3,
         "gone@x",
         {},
         "Get Status History 10/09/12 - 10/11/12: Records returned = 0 - bob@x (gone@x)"},
        {"bob@x",
         kDay1,
         kDay3,
         "",
         {},
         "Get Status History 10/09/12 - 10/11/12: Records returned = 0 - bob@x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strLine);
        CWire expected;
        expected.Int(CMD_GET_STATUS_HISTORY).Int(static_cast<int32_t>(c.records.size()));
        expected.Int(0).Int(Now()).Int(1);
        for (const int i : c.records) {
            const HistoryRecord& r = kHistory[i];
            expected.Str(r.strEmail).Int(r.nStatus).Str(r.strMessage).Int(r.tTime).Str(r.strChange);
        }
        EXPECT_EQ(Call(&CRequestHandler::HandleGetStatusHistory, CMD_GET_STATUS_HISTORY,
                       {c.strEmail, c.tFrom, c.tTo, c.strRequester}),
                  expected.Bytes());
        EXPECT_EQ(TakeLogLines(), Lines{c.strLine});
    }
}

TEST_F(RequestHandlerTest, GetStatusHistoryReportsTheSettingAsItStands) {
    g_Settings.m_bStatusHistory = 0;
    EXPECT_EQ(Call(&CRequestHandler::HandleGetStatusHistory, CMD_GET_STATUS_HISTORY,
                   {"bob@x", 0, INT_MAX, "admin@x"}),
              CWire().Int(CMD_GET_STATUS_HISTORY).Int(0).Int(0).Int(Now()).Int(0).Bytes());
    EXPECT_EQ(TakeLogLines(),
              Lines{"Get Status History 01/01/70 - 01/19/38: Records returned = 0 - bob@x "
                    "(admin@x)"});
}

// ---- Shared pieces ----------------------------------------------------------------------

TEST(HandlerSupportTest, LogDatesAreShortLocalDates) {
    const CScopedTimeZone utc("UTC");
    struct Case {
        int32_t t;
        const char* pszDate;
    };
    const Case cases[] = {
        {0, "01/01/70"},
        {kDay1, "10/09/12"},
        {946684799, "12/31/99"},
        {946684800, "01/01/00"},
        {INT_MAX, "01/19/38"},
        {-1, "Invalid DateTime"},
        {INT_MIN, "Invalid DateTime"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatLogDate(c.t), c.pszDate) << c.t;
    }

    // The date is the local one: 22:00 UTC is the next day two hours east.
    EXPECT_EQ(FormatLogDate(1349820000), "10/09/12");
    const CScopedTimeZone east("XST-2");
    EXPECT_EQ(FormatLogDate(1349820000), "10/10/12");
}

TEST(HandlerSupportTest, ValuesOutsideTheTableAreUnknownErrors) {
    const auto map = [](int32_t nValue) {
        return MapResult(nValue, {{0, "Done"}, {3, "Missing"}});
    };
    struct Case {
        int32_t nValue;
        int32_t nCode;
        const char* pszText;
    };
    const Case cases[] = {
        {0, 0, "Done"},          {3, 3, "Missing"},        {1, 1, "Unknown Error"},
        {4, 1, "Unknown Error"}, {-1, 1, "Unknown Error"}, {8, 1, "Unknown Error"},
    };
    for (const Case& c : cases) {
        const CRequestResult result = map(c.nValue);
        EXPECT_EQ(result.nCode, c.nCode) << c.nValue;
        EXPECT_EQ(result.strText, c.pszText) << c.nValue;
    }
}

// ---- The command table ------------------------------------------------------------------

TEST_F(RequestHandlerTest, TheCommandTableRoutesCodesTwoToSixteenToTheHandlers) {
    struct Case {
        int32_t nCode;
        size_t nReplyLength;
        std::string strLogStart;  // empty: no log line
    };
    // Requests with the reserved integer alone: every field reads as 0 or empty.
    const Case cases[] = {
        {CMD_CONNECTION_TEST, 8, "Connection Test: "},
        {CMD_USER_LOGIN, 32, "User Login: "},
        {CMD_GET_CHANGES, 0, ""},
        {CMD_ADD_USER, 8, "Add User: "},
        {CMD_UPDATE_USER_INFO, 8, "Update User Info: "},
        {CMD_DELETE_USER, 8, "Delete User: "},
        {CMD_SET_USER_STATUS, 12, "Set User Status: "},
        {CMD_MODIFY_RIGHTS, 8, "Modify Rights: "},
        {CMD_CHANGE_USER_PASSWORD, 8, "Change User Password: "},
        {CMD_ADD_DEPARTMENT, 12, "Add Department: "},
        {CMD_DELETE_DEPARTMENT, 8, "Delete Department: "},
        {CMD_RENAME_DEPARTMENT, 8, "Rename Department: "},
        {CMD_CHANGE_USER_NAME, 8, "Change User Name: "},
        {CMD_GET_CLIENT_INSTALL_PATH, 12, "Get Client Install Path: "},
        {CMD_GET_STATUS_HISTORY, 20, "Get Status History "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nCode);
        CPacket request;
        request.WriteInt(c.nCode);
        request.WriteInt(int32_t{0});
        request.Seek(4, CMemFile::begin);
        CPacket reply;
        reply.WriteInt(c.nCode);
        ASSERT_TRUE(DispatchCommand(c.nCode, request, reply));
        if (c.nCode == CMD_GET_CHANGES) {
            // Everything, since the client's load time 0 is not the server's.
            EXPECT_GT(reply.GetLength(), 24u);
        } else {
            EXPECT_EQ(reply.GetLength(), c.nReplyLength);
        }
        const Lines lines = TakeLogLines();
        if (c.strLogStart.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].substr(0, c.strLogStart.size()), c.strLogStart);
        }
    }
}
