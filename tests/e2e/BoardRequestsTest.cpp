// The everyday requests of the board's clients against the real server: connection test,
// sign-in, the poll for changes, status changes, the retired install-path request and the
// status history; replies byte for byte, printed lines, daily log lines and table contents.
#include <gtest/gtest.h>

#include <thread>

#include "support/BoardSuiteTest.h"

namespace {

constexpr int32_t kVersionTimes100 = 320;

const std::string kAnn = "ann@e2e.test";
const std::string kRita = "rita@e2e.test";
const std::string kBoth = "both@e2e.test";
const std::string kGone = "gone@e2e.test";
const std::string kHist = "hist@e2e.test";
const std::string kNobody = "nobody@e2e.test";

class BoardRequestsTest : public CBoardSuiteTest {
protected:
    static void SetUpTestSuite() {
        if (!StartBoard(true)) {
            return;
        }
        s_board->AddUser(kAnn, "Ann", "Lee", "AnnPass1", 0, false, false);
        s_board->AddUser(kRita, "Rita", "Desk", "RitaPass", 0, false, true);
        s_board->AddUser(kBoth, "Bo", "Th", "BothPass", 0, true, true);
        s_board->AddUser(kHist, "His", "Tory", "HistPass", 0, false, false);
        s_board->AddUser(kGone, "Gone", "Away", "GonePass", 0, false, false);
        s_board->AddDepartment("Sales");
        // Deleted since the last load: still in memory, marked.
        CReply reply = s_board->Send(CRequest(7).Str(kGone).Str(kAdminEmail));
        EXPECT_EQ(reply.Bytes(), CExpected().Int(7).Int(0).Bytes());
        s_board->NextLine();
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(CBoardSuiteTest::SetUp());
        s_board->Server().SkipLines();
    }

    // Sends code 1 and takes its line: the lists then hold exactly the table.
    void Reload() {
        EXPECT_EQ(Board().Send(CRequest(1, false)).Bytes(), CExpected().Int(1).Bytes());
        Board().NextLine();
    }
    // Returns once the clock has left the second t.
    static void WaitPastSecond(std::time_t t) {
        while (std::time(nullptr) <= t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    CChanges Poll(int32_t since, int32_t load) {
        const CReply reply = Board().Send(CRequest(4).Int(since).Int(load));
        CChanges changes = ParseChanges(reply);
        EXPECT_TRUE(changes.bExact) << "Get Changes reply of " << reply.Size() << " bytes";
        return changes;
    }
};

TEST(BoardDigestCopy, MatchesTheCrcCheckValueAndTheFold) {
    // Key equal to the text: the text passes unchanged, so the CRC is the X-25 check value
    // 0x906E, folded as 16777216 - (0x90 * 65536 + 0x6E * 256 + 0x90).
    EXPECT_EQ(BoardDigest("123456789", "123456789"), 7311728);
    EXPECT_EQ(BoardDigest("anykey12", ""), 0);
}

TEST_F(BoardRequestsTest, BuildDbStoresTheAdministratorWithTheDigestOfItsPassword) {
    const std::string key = Board().Install().DigestKey();
    ASSERT_EQ(key.size(), 8u);
    const CTableRecord admin = FindRecord(Board().Users(), kAdminEmail);
    EXPECT_EQ(admin.Get("FNAME"), "Ada");
    EXPECT_EQ(admin.Get("LNAME"), "Admin");
    EXPECT_EQ(admin.Get("PASSWORD"), std::to_string(BoardDigest(key, UpperAscii(kAdminPassword))));
    EXPECT_EQ(admin.Get("SETTINGS"), "1");
    EXPECT_EQ(admin.Get("DEPTID"), "0");
    EXPECT_EQ(admin.Get("STATUS"), "F");
    EXPECT_EQ(admin.Get("INFOVER"), "0");
}

TEST_F(BoardRequestsTest, ConnectionTestFindsKnownAndDeletedUsersInAnyCase) {
    struct Case {
        std::string email;
        int32_t result;
        std::string text;
    };
    const Case cases[] = {
        {"ADMIN@E2E.TEST", 0, "Test Passed"},
        {kAnn, 0, "Test Passed"},
        {kGone, 0, "Test Passed"},
        {kNobody, 3, "User Not Found"},
        {"", 3, "User Not Found"},
        {" " + kAnn, 3, "User Not Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.email);
        Board().ExpectExchange(CRequest(2).Str(c.email), CExpected().Int(2).Int(c.result).Bytes(),
                               {"Connection Test", c.text, c.email, ""});
    }
}

TEST_F(BoardRequestsTest, UserLoginAcceptsThePasswordInAnyCaseAndTheSaltedProof) {
    const std::string key = Board().Install().DigestKey();
    const int32_t annDigest = BoardDigest(key, "ANNPASS1");
    // The stored digest, read independently of the server, is what the proof is formed from.
    ASSERT_EQ(FindRecord(Board().Users(), kAnn).Get("PASSWORD"), std::to_string(annDigest));

    struct Case {
        std::string name, email, password, salt;
        int32_t result, signedIn, admin, receptionist;
        std::string text;
    };
    const Case cases[] = {
        {"lower case", kAdminEmail, "adm1npass", "", 0, 1, 1, 0, "Login Successful"},
        {"e-mail in capitals", "ANN@E2E.TEST", "ANNPASS1", "", 0, 1, 0, 0, "Login Successful"},
        {"receptionist", kRita, "RitaPass", "", 0, 1, 0, 2, "Login Successful"},
        {"both rights", kBoth, "bothpass", "", 0, 1, 1, 2, "Login Successful"},
        {"salted proof", kAnn, SaltedProof("s4lt", annDigest), "s4lt", 0, 1, 0, 0,
         "Login Successful"},
        {"password with a salt", kAnn, "annpass1", "s4lt", 0, 1, 0, 0, "Login Successful"},
        {"proof with another salt", kAnn, SaltedProof("s4lt", annDigest), "other", 4, 0, 0, 0,
         "Incorrect Password"},
        {"proof with an empty salt", kAnn, SaltedProof("s4lt", annDigest), "", 4, 0, 0, 0,
         "Incorrect Password"},
        {"the stored digest itself", kAnn, std::to_string(annDigest), "", 4, 0, 0, 0,
         "Incorrect Password"},
        {"empty password", kAnn, "", "", 4, 0, 0, 0, "Incorrect Password"},
        {"wrong password", kAnn, "AnnPass2", "", 4, 0, 0, 0, "Incorrect Password"},
        {"wrong password of an administrator", kAdminEmail, "x", "", 4, 0, 0, 0,
         "Incorrect Password"},
        {"unknown user", kNobody, "AnnPass1", "", 3, 0, 0, 0, "User Not Found"},
        {"deleted user", kGone, "GonePass", "", 3, 0, 0, 0, "User Not Found"},
    };
    const std::time_t t0 = std::time(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CExpected reply = CExpected()
                                    .Int(3)
                                    .Int(c.result)
                                    .Int(c.signedIn)
                                    .Str("")
                                    .Int(kVersionTimes100)
                                    .Int(c.admin)
                                    .Int(c.receptionist)
                                    .Str("");
        ASSERT_EQ(reply.Bytes().size(), 32u);
        Board().ExpectExchange(CRequest(3).Str(c.email).Str(c.password).Str(c.salt), reply.Bytes(),
                               {"User Login", c.text, c.email, ""});
    }
    // No password or proof reaches a log.
    for (const std::string& line : Board().DailyLog(t0, std::time(nullptr))) {
        EXPECT_EQ(UpperAscii(line).find("PASS1"), std::string::npos) << line;
        EXPECT_EQ(line.find(SaltedProof("s4lt", annDigest)), std::string::npos) << line;
    }
    for (const std::string& line : Board().Server().Lines()) {
        EXPECT_EQ(UpperAscii(line).find("PASS1"), std::string::npos) << line;
    }
}

TEST_F(BoardRequestsTest, GetChangesSendsEverythingThenOnlyWhatChangedStrictlyAfterSince) {
    // A user deleted after the load: gone from the table, still in memory, marked.
    Board().AddUser("temp@e2e.test", "Tem", "Porary", "TempPass", 0, false, false);
    Reload();
    const CTableRecord temp = FindRecord(Board().Users(), "temp@e2e.test");
    EXPECT_EQ(Board().Send(CRequest(7).Str("temp@e2e.test").Str(kAdminEmail)).Bytes(),
              CExpected().Int(7).Int(0).Bytes());
    Board().NextLine();
    const std::vector<CTableRecord> table = Board().Users();
    // A reply's "now" is the last whole second before the poll's: polled in a later second than
    // the changes above, it lies at or after every one of them.
    WaitPastSecond(std::time(nullptr));

    // Since 0 and load time 0: every user in memory (the deleted one included, where it stood
    // at the load: last) and every department, each user with its information.
    const std::time_t t0 = std::time(nullptr);
    const CReply full = Board().Send(CRequest(4).Int(0).Int(0));
    const std::time_t t1 = std::time(nullptr);
    CReply copy = full;
    copy.Int();
    copy.Int();
    copy.Int();
    copy.Int();
    const int32_t now1 = copy.Int();
    const int32_t load1 = copy.Int();
    EXPECT_GE(now1 + 1, t0);
    EXPECT_LE(now1 + 1, t1);
    EXPECT_LE(load1, now1);
    EXPECT_GT(load1, 0);
    {
        const std::vector<CTableRecord> users = UserRecords(table);
        const std::vector<CTableRecord> departments = DepartmentRecords(table);
        CExpected expected;
        expected.Int(4)
            .Int(static_cast<int32_t>(users.size() + 1))
            .Int(static_cast<int32_t>(departments.size()))
            .Int(0)
            .Int(now1)
            .Int(load1);
        for (const auto& u : users) {
            expected.User(u, false, true);
        }
        expected.User(temp, true, true);
        for (const auto& d : departments) {
            expected.Department(d, false);
        }
        EXPECT_EQ(full.Bytes(), expected.Bytes());
        EXPECT_EQ(departments.size(), 1u);
    }
    // Get Changes logs nothing: the next line is the connection test's.
    Board().ExpectExchange(CRequest(2).Str(kAnn), CExpected().Int(2).Int(0).Bytes(),
                           {"Connection Test", "Test Passed", kAnn, ""});

    // Nothing changed after now1 (everything was stamped at or before it): an empty poll.
    {
        const CReply reply = Board().Send(CRequest(4).Int(now1).Int(load1));
        CReply r = reply;
        for (int i = 0; i < 4; ++i) {
            r.Int();
        }
        const int32_t now = r.Int();
        EXPECT_EQ(reply.Bytes(),
                  CExpected().Int(4).Int(0).Int(0).Int(0).Int(now).Int(load1).Bytes());
    }

    // One change in a later second T: sent for since T-1, not for since T (strict), with its
    // information only when that changed after since.
    while (std::time(nullptr) <= load1 + 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The change and both polls must fall in one second; on a busy machine a second may run
    // out before they are done, and the next second is tried (an earlier try's change lies
    // before T-1 and takes no part).
    std::time_t tChange = 0;
    CChanges atT;
    CReply beforeReply;
    bool bOneSecond = false;
    for (int attempt = 0; attempt < 10 && !bOneSecond; ++attempt) {
        tChange = WaitForFreshSecond();
        Board().Send(CRequest(8).Str(kAnn).Int(1).Str("Desk").Str(kAnn));
        Board().NextLine();
        atT = Poll(static_cast<int32_t>(tChange), load1);
        beforeReply = Board().Send(CRequest(4).Int(static_cast<int32_t>(tChange) - 1).Int(load1));
        bOneSecond = std::time(nullptr) == tChange;
    }
    ASSERT_TRUE(bOneSecond) << "no second of ten held the change and both polls";
    EXPECT_EQ(atT.nUsers, 0);
    EXPECT_EQ(atT.nDepartments, 0);
    {
        const CTableRecord ann = FindRecord(Board().Users(), kAnn);
        EXPECT_EQ(ann.Get("DATETIME"), std::to_string(tChange));
        CExpected expected;
        expected.Int(4).Int(1).Int(0).Int(0).Int(static_cast<int32_t>(tChange) - 1).Int(load1);
        expected.User(ann, false, false);
        EXPECT_EQ(beforeReply.Bytes(), expected.Bytes());
    }

    // After a reload (code 1) a client with the old load time gets everything again; the deleted
    // user is gone. Information only when it changed after since: with since now1, all of it
    // (the load stamps it later); with since now, none.
    Reload();
    const std::vector<CTableRecord> after = Board().Users();
    WaitPastSecond(std::time(nullptr));  // so that the poll's "now" is not before the load
    const CChanges again = Poll(now1, load1);
    EXPECT_GT(again.load, load1);
    EXPECT_EQ(again.nUsers, static_cast<int32_t>(UserRecords(after).size()));
    EXPECT_EQ(again.nDepartments, static_cast<int32_t>(DepartmentRecords(after).size()));
    EXPECT_EQ(again.FindUser("temp@e2e.test"), nullptr);
    for (const auto& u : again.users) {
        const CTableRecord record = FindRecord(after, u.email);
        EXPECT_EQ(u.deleted, 0);
        EXPECT_EQ(std::to_string(u.infoVer), record.Get("INFOVER")) << u.email;
        EXPECT_EQ(u.info, record.Get("USERINFO")) << u.email;
    }
    const CChanges noInfo = Poll(again.now, load1);
    EXPECT_EQ(noInfo.nUsers, again.nUsers);
    for (const auto& u : noInfo.users) {
        EXPECT_EQ(u.infoVer, 0) << u.email;
        EXPECT_EQ(u.info, "") << u.email;
    }
    // With the new load time and since now: nothing.
    EXPECT_EQ(Poll(again.now, again.load).nUsers, 0);
}

// A client's text cannot forge log lines: a message with CR LF adds one console line and one
// daily-log line, and the next request's lines follow right after them.
TEST_F(BoardRequestsTest, StatusMessageWithALineBreakAddsOneConsoleAndOneDailyLogLine) {
    const std::time_t t0 = WaitForFreshSecond();
    const size_t nDailyBefore = Board().DailyLog(t0, t0).size();
    EXPECT_EQ(
        Board().Send(CRequest(8).Str(kAnn).Int(1).Str("Lunch\r\nFake: line").Str(kAnn)).Size(),
        12u);
    EXPECT_EQ(Board().NextLine(), "Set User Status: In (Lunch^M^JFake: line) - " + kAnn);
    Board().ExpectExchange(CRequest(2).Str(kAnn), CExpected().Int(2).Int(0).Bytes(),
                           {"Connection Test", "Test Passed", kAnn, ""});
    const std::time_t t1 = std::time(nullptr);
    const std::vector<std::string> daily = Board().DailyLog(t0, t1);
    ASSERT_EQ(daily.size(), nDailyBefore + 2);
    EXPECT_TRUE(IsDailyLogLine(daily[nDailyBefore], t0, t1,
                               "Set User Status,In (Lunch^M^JFake: line)," + kAnn + "," + kAnn))
        << daily[nDailyBefore];
}

TEST_F(BoardRequestsTest, GetChangesCarriesTheInformationAndTheStatusValueAsSent) {
    const std::time_t tChange = WaitForFreshSecond();
    EXPECT_EQ(Board()
                  .Send(CRequest(6).Str(kRita).Int(34000).Str("Room 4\r\nExt. 12").Str(kAdminEmail))
                  .Bytes(),
              CExpected().Int(6).Int(0).Bytes());
    Board().NextLine();
    EXPECT_EQ(Board().Send(CRequest(8).Str(kRita).Int(7).Str("Seven").Str(kRita)).Size(), 12u);
    Board().NextLine();
    const CChanges changes = Poll(static_cast<int32_t>(tChange) - 1, Poll(0, 0).load);
    const CChangedUser* rita = changes.FindUser(kRita);
    ASSERT_NE(rita, nullptr);
    EXPECT_EQ(rita->deptId, 34000);
    EXPECT_EQ(rita->status, 7);  // memory keeps the value the request sent
    EXPECT_EQ(rita->message, "Seven");
    EXPECT_EQ(rita->receptionist, 2);
    EXPECT_EQ(rita->admin, 0);
    EXPECT_EQ(rita->info, "Room 4\r\nExt. 12");
    const CTableRecord record = FindRecord(Board().Users(), kRita);
    EXPECT_EQ(std::to_string(rita->infoVer), record.Get("INFOVER"));
    EXPECT_EQ(record.Get("USERINFO"), "Room 4\r\nExt. 12");
    EXPECT_EQ(record.Get("STATUS"), "T");
}

TEST_F(BoardRequestsTest, SetUserStatusWritesTheTableTheHistoryAndTheStatusText) {
    struct Case {
        std::string email;
        int32_t status;
        std::string message, source;
        int32_t result;
        std::string text, tableStatus, change;
    };
    const Case cases[] = {
        {kAnn, 5, "Lunch", kAnn, 0, "In (Lunch)", "T", ""},
        {"ANN@E2E.TEST", 0, "", "Calendar Event", 0, "Out", "F", "C"},
        {kAnn, 1, "Back at 3", "auto check in", 0, "In (Back at 3)", "T", "A"},
        {kAnn, 0, "Home", "(Remote) desk-7", 0, "Out (Home)", "F", "M"},
        {kAnn, 1, "", "", 0, "In", "T", "R"},
        {kAnn, 0, std::string(85, 'm'), "desk-9", 0, "Out (" + std::string(85, 'm') + ")", "F",
         "R"},
        {kNobody, 1, "Lunch", kNobody, 3, "User not found", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const size_t historyBefore = Board().History().size();
        const std::vector<uint8_t> usersBefore = FileBytes(Board().Install().UserTablePath());
        const std::time_t t0 = WaitForFreshSecond();
        CReply reply =
            Board().Send(CRequest(8).Str(c.email).Int(c.status).Str(c.message).Str(c.source));
        const std::time_t t1 = std::time(nullptr);
        ASSERT_EQ(reply.Size(), 12u);
        CReply r = reply;
        r.Int();
        r.Int();
        const int32_t now = r.Int();
        EXPECT_GE(now, t0);
        EXPECT_LE(now, t1);
        EXPECT_EQ(reply.Bytes(), CExpected().Int(8).Int(c.result).Int(now).Bytes());
        Board().ExpectLogged({"Set User Status", c.text, c.email, c.source}, t0, t1);

        const std::vector<CTableRecord> history = Board().History();
        if (c.result != 0) {
            EXPECT_EQ(history.size(), historyBefore);
            EXPECT_EQ(FileBytes(Board().Install().UserTablePath()), usersBefore);
            continue;
        }
        const CTableRecord ann = FindRecord(Board().Users(), kAnn);
        const std::string message = c.message.substr(0, 80);
        EXPECT_EQ(ann.Get("STATUS"), c.tableStatus);
        EXPECT_EQ(ann.Get("MESSAGE"), message);
        // The record is stamped before the reply reads the clock again: the two may lie a
        // second apart when the request straddles one.
        const long annTime = std::stol(ann.Get("DATETIME"));
        EXPECT_GE(annTime, t0);
        EXPECT_LE(annTime, now);
        ASSERT_EQ(history.size(), historyBefore + 1);
        const CTableRecord& last = history.back();
        EXPECT_FALSE(last.bDeleted);
        EXPECT_EQ(last.Get("EMAIL"), c.email);
        EXPECT_EQ(last.Get("STATUS"), c.tableStatus);
        EXPECT_EQ(last.Get("MESSAGE"), message);
        EXPECT_EQ(last.Get("DATETIME"), ann.Get("DATETIME"));
        EXPECT_EQ(last.Get("CHANGE"), c.change);
    }
}

TEST_F(BoardRequestsTest, GetClientInstallPathIsDeprecated) {
    for (const std::string& text : {std::string("C:\\Program Files\\Board"), std::string()}) {
        Board().ExpectExchange(CRequest(15).Str(text), CExpected().Int(15).Int(3).Str("").Bytes(),
                               {"Get Client Install Path", "This command is Deprecated", "", text});
    }
}

TEST_F(BoardRequestsTest, GetStatusHistoryReturnsThePeriodForKnownRequesters) {
    // Two changes of one user, in two seconds of their own.
    WaitForFreshSecond();
    Board().Send(CRequest(8).Str(kHist).Int(1).Str("Early").Str(kHist));
    Board().NextLine();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    WaitForFreshSecond();
    Board().Send(CRequest(8).Str(kHist).Int(0).Str("Late").Str("Calendar Event"));
    Board().NextLine();

    const std::vector<CTableRecord> history = Board().History();
    auto addRecord = [](CExpected& e, const CTableRecord& h) {
        e.Str(h.Get("EMAIL"))
            .Int(h.Get("STATUS") == "T" ? 1 : 0)
            .Str(h.Get("MESSAGE"))
            .Int(std::stoi(h.Get("DATETIME")))
            .Str(h.Get("CHANGE"));
    };
    std::vector<CTableRecord> hist;
    for (const auto& h : history) {
        if (h.Get("EMAIL") == kHist) {
            hist.push_back(h);
        }
    }
    ASSERT_EQ(hist.size(), 2u);
    const int32_t early = std::stoi(hist[0].Get("DATETIME"));
    const int32_t late = std::stoi(hist[1].Get("DATETIME"));
    ASSERT_LT(early, late);
    const int32_t future = static_cast<int32_t>(std::time(nullptr)) + 3600;
    auto date = [](int32_t t) {
        const std::time_t tt = t;
        std::tm local{};
        localtime_r(&tt, &local);
        char buf[16];
        std::strftime(buf, sizeof(buf), "%m/%d/%y", &local);
        return std::string(buf);
    };

    struct Case {
        std::string name, email;
        int32_t from, to;
        std::string requester;
        std::vector<CTableRecord> records;
        std::string fromText;
    };
    const Case cases[] = {
        {"one user", "HIST@e2e.test", 0, future, kAdminEmail, hist, date(0)},
        {"every user", "", 0, future, kAnn, history, date(0)},
        {"the late change only", kHist, late, late, kAdminEmail, {hist[1]}, date(late)},
        {"from greater than to", kHist, late, early, kAdminEmail, {}, date(late)},
        {"from -1", kHist, -1, future, kAdminEmail, hist, "Invalid DateTime"},
        {"unknown requester", kHist, 0, future, kNobody, {}, date(0)},
        {"deleted requester", kHist, 0, future, kGone, {}, date(0)},
        {"no requester", kHist, 0, future, "", {}, date(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::time_t t0 = std::time(nullptr);
        const CReply reply =
            Board().Send(CRequest(16).Str(c.email).Int(c.from).Int(c.to).Str(c.requester));
        const std::time_t t1 = std::time(nullptr);
        CReply r = reply;
        r.Int();
        r.Int();
        r.Int();
        const int32_t now = r.Int();
        EXPECT_GE(now, t0);
        EXPECT_LE(now, t1);
        CExpected expected;
        expected.Int(16).Int(static_cast<int32_t>(c.records.size())).Int(0).Int(now).Int(1);
        for (const auto& h : c.records) {
            addRecord(expected, h);
        }
        EXPECT_EQ(reply.Bytes(), expected.Bytes());
        if (c.records.empty()) {
            EXPECT_EQ(reply.Size(), 20u);
        }
        Board().ExpectLogged(
            {"Get Status History " + c.fromText + " - " + date(c.to),
             "Records returned = " + std::to_string(c.records.size()), c.email, c.requester},
            t0, t1);
    }
}

// A board whose BuildDB was given an e-mail of more than 100 characters: the user table exists
// and is empty.
TEST(EmptyBoardTest, GetChangesOnAnEmptyBoardIsTwentyFourBytes) {
    CTestInstall install;
    const std::string longEmail = std::string(95, 'a') + "@e2e.test";
    std::string out;
    std::string err;
    EXPECT_EQ(install.Run({"BuildDB", longEmail, "Long", "Mail", "Pass"}, &out, &err), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(ReadTable(install.UserTablePath()).empty());
    EXPECT_TRUE(ReadTable(install.HistoryTablePath()).empty());
    EXPECT_EQ(install.DigestKey().size(), 8u);

    CConsoleServer server(install);
    ASSERT_TRUE(server.WaitUntilServing());
    const std::time_t t0 = std::time(nullptr);
    const std::optional<CReply> reply = Exchange(CRequest(4).Int(0).Int(0).Bytes());
    const std::time_t t1 = std::time(nullptr);
    ASSERT_TRUE(reply);
    CReply r = *reply;
    for (int i = 0; i < 4; ++i) {
        r.Int();
    }
    const int32_t now = r.Int();
    const int32_t load = r.Int();
    // The reply's now is the second before the poll's.
    EXPECT_GE(now + 1, t0);
    EXPECT_LE(now + 1, t1);
    EXPECT_GT(load, 0);
    EXPECT_LE(load, now + 1);
    EXPECT_EQ(reply->Bytes(), CExpected().Int(4).Int(0).Int(0).Int(0).Int(now).Int(load).Bytes());
    // Nobody can be signed in or act.
    const std::optional<CReply> test = Exchange(CRequest(2).Str(longEmail).Bytes());
    ASSERT_TRUE(test);
    EXPECT_EQ(test->Bytes(), CExpected().Int(2).Int(3).Bytes());
    server.SendKey('x');
    EXPECT_EQ(server.WaitForExit(), 1);
}

}  // namespace
