// The settings-changed notice (command code 1) against the real server: the 4-byte echo, the
// settings read again from the store, the lists loaded again from the table.
#include <gtest/gtest.h>

#include <thread>

#include "support/BoardSession.h"

namespace {

const std::string kNoticeLine =
    "Server Notification: Server settings changed - Presendo Server Monitor";
const std::string kNoticeDaily =
    "Server Notification,Server settings changed,Presendo Server Monitor,";

class SettingsNoticeTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_board = std::make_unique<CBoardSession>(false);
        ASSERT_TRUE(m_board->Ok());
    }
    CBoardSession& Board() { return *m_board; }

    // Sends the notice (with extra bytes after the code when given) and expects its echo and
    // its line.
    void Notice(const std::vector<uint8_t>& extra = {}) {
        CRequest request(1, false);
        request.Raw(extra);
        EXPECT_EQ(Board().Send(request).Bytes(), (std::vector<uint8_t>{1, 0, 0, 0}));
        EXPECT_EQ(Board().NextLine(), kNoticeLine);
    }
    void ConnectionTest() {
        EXPECT_EQ(Board().Send(CRequest(2).Str(kAdminEmail)).Bytes(),
                  CExpected().Int(2).Int(0).Bytes());
        EXPECT_EQ(Board().NextLine(), "Connection Test: Test Passed - " + kAdminEmail);
    }
    CChanges Poll(int32_t since, int32_t load) {
        CChanges changes = ParseChanges(Board().Send(CRequest(4).Int(since).Int(load)));
        EXPECT_TRUE(changes.bExact);
        return changes;
    }
    static void WaitPast(int32_t t) {
        while (std::time(nullptr) <= t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::unique_ptr<CBoardSession> m_board;
};

TEST_F(SettingsNoticeTest, ReloadsTheLoggingSettingBothWays) {
    const std::time_t t0 = std::time(nullptr);
    ConnectionTest();
    EXPECT_FALSE(FileExists(Board().Install().DailyLogPath(std::time(nullptr))));

    Board().Install().SetSetting("Logging", 1);
    // Read at start only: the store's new value counts once the notice came.
    ConnectionTest();
    EXPECT_TRUE(Board().DailyLog(t0, std::time(nullptr)).empty());
    Notice();
    ConnectionTest();
    const std::time_t t1 = std::time(nullptr);
    std::vector<std::string> daily = Board().DailyLog(t0, t1);
    ASSERT_EQ(daily.size(), 2u);
    EXPECT_TRUE(IsDailyLogLine(daily[0], t0, t1, kNoticeDaily)) << daily[0];
    EXPECT_TRUE(
        IsDailyLogLine(daily[1], t0, t1, "Connection Test,Test Passed," + kAdminEmail + ","))
        << daily[1];

    Board().Install().SetSetting("Logging", 0);
    Notice();
    ConnectionTest();
    EXPECT_EQ(Board().DailyLog(t0, std::time(nullptr)).size(), 2u);
}

TEST_F(SettingsNoticeTest, ReloadsTheListsSoThatOldLoadTimesGetEverythingAndDeletedUsersGo) {
    Board().AddUser("ann@e2e.test", "Ann", "Lee", "AnnPass1", 0, false, false);
    Board().AddUser("temp@e2e.test", "Tem", "Porary", "TempPass", 0, false, false);
    const int32_t deptId = Board().AddDepartment("Sales");
    EXPECT_EQ(Board()
                  .Send(CRequest(6).Str("ann@e2e.test").Int(deptId).Str("Info").Str(kAdminEmail))
                  .Bytes(),
              CExpected().Int(6).Int(0).Bytes());
    Board().NextLine();
    const CChanges first = Poll(0, 0);
    EXPECT_EQ(first.nUsers, 3);
    EXPECT_EQ(first.nDepartments, 1);

    // Deleted in a later second than the poll's (whose "now" is the second before it).
    WaitPast(first.now + 1);
    EXPECT_EQ(Board().Send(CRequest(7).Str("temp@e2e.test").Str(kAdminEmail)).Bytes(),
              CExpected().Int(7).Int(0).Bytes());
    Board().NextLine();
    const CChanges marked = Poll(first.now, first.load);
    ASSERT_NE(marked.FindUser("temp@e2e.test"), nullptr);
    EXPECT_EQ(marked.FindUser("temp@e2e.test")->deleted, 0x8000);

    // A later second, so that the new load time differs from the old.
    WaitPast(marked.now + 1);
    Notice();
    // A poll in a later second than the load, so that its "now" is not before the load.
    WaitPast(static_cast<int32_t>(std::time(nullptr)));
    const CChanges again = Poll(first.now, first.load);
    EXPECT_GT(again.load, first.load);
    EXPECT_EQ(again.FindUser("temp@e2e.test"), nullptr);
    const std::vector<CTableRecord> table = Board().Users();
    const std::vector<CTableRecord> users = UserRecords(table);
    const std::vector<CTableRecord> departments = DepartmentRecords(table);
    CReply exact = Board().Send(CRequest(4).Int(first.now).Int(first.load));
    CReply head = exact;
    for (int i = 0; i < 4; ++i) {
        head.Int();
    }
    const int32_t now = head.Int();
    // since is older than the load, which stamped every record and its information.
    CExpected withNow;
    withNow.Int(4)
        .Int(static_cast<int32_t>(users.size()))
        .Int(static_cast<int32_t>(departments.size()))
        .Int(0)
        .Int(now)
        .Int(again.load);
    for (const auto& u : users) {
        withNow.User(u, false, true);
    }
    for (const auto& d : departments) {
        withNow.Department(d, false);
    }
    EXPECT_EQ(exact.Bytes(), withNow.Bytes());
    EXPECT_EQ(users.size(), 2u);
    EXPECT_EQ(FindRecord(users, "ann@e2e.test").Get("USERINFO"), "Info");

    // The new load time and since now: nothing.
    const CChanges none = Poll(again.now, again.load);
    EXPECT_EQ(none.nUsers, 0);
    EXPECT_EQ(none.nDepartments, 0);
}

TEST_F(SettingsNoticeTest, ExtraBytesAfterTheCodeAreIgnored) {
    const std::vector<uint8_t> table = FileBytes(Board().Install().UserTablePath());
    Notice({0xEF, 0xBE, 0xAD, 0xDE, 0x05, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'});
    Notice({0xFF, 0xFF, 0xFF, 0x7F});
    Notice({0});
    // The reserved integer of the other requests, as a careless client might send it.
    Notice({0, 0, 0, 0});
    EXPECT_EQ(FileBytes(Board().Install().UserTablePath()), table);
    ConnectionTest();
}

}  // namespace
