// The settings-changed notice (command code 1) against the real server: the 4-byte echo, the
// settings read again from the store, the lists loaded again from the table.
#include <gtest/gtest.h>

#include <fstream>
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

    // Sends a request whose reply has its result after the code and takes its line; the result.
    int32_t Result(const CRequest& request) {
        CReply reply = Board().Send(request);
        reply.Int();
        const int32_t result = reply.Int();
        Board().NextLine();
        return result;
    }
    // The users (e-mail, first name, department) and departments (id, name) a poll from
    // nothing gives, in order.
    std::vector<std::string> WhatClientsSee() {
        std::vector<std::string> out;
        for (const CChangedUser& u : Poll(0, 0).users) {
            out.push_back(u.email + "|" + u.fname + "|" + std::to_string(u.deptId) + "|" +
                          std::to_string(u.deleted));
        }
        for (const CChangedDepartment& d : Poll(0, 0).departments) {
            out.push_back(std::to_string(d.id) + "|" + d.name + "|" + std::to_string(d.deleted));
        }
        return out;
    }

    std::unique_ptr<CBoardSession> m_board;
};

// Marks the user table's record of the e-mail deleted in place, as another xBase program does:
// the flag byte '*' before the record; false when no record holds the e-mail.
bool MarkDeletedInPlace(const std::string& path, const std::string& email) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<char> header(12);
    if (!file.read(header.data(), 12)) {
        return false;
    }
    auto word = [&](size_t at) {
        return static_cast<size_t>(static_cast<unsigned char>(header[at])) |
               static_cast<size_t>(static_cast<unsigned char>(header[at + 1])) << 8;
    };
    const size_t count = word(4) | word(6) << 16;
    const size_t headerLength = word(8);
    const size_t recordLength = word(10);
    std::string field(100, ' ');
    field.replace(0, email.size(), email);
    for (size_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::streamoff>(headerLength + i * recordLength);
        std::string record(recordLength, '\0');
        file.seekg(at);
        if (!file.read(record.data(), static_cast<std::streamsize>(recordLength))) {
            return false;
        }
        if (record.compare(1, 100, field) == 0) {
            file.seekp(at);
            file.put('*');
            return static_cast<bool>(file.flush());
        }
    }
    return false;
}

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

TEST_F(SettingsNoticeTest, NoFirstNameTheTableWouldKeepAsTheMarkerMakesADepartment) {
    Board().AddUser("m1@e2e.test", "Mia", "One", "M1Pass", 0, false, false);
    const int32_t sales = Board().AddDepartment("Sales");
    Board().AddUser("m2@e2e.test", "Max", "Two", "M2Pass", sales, false, false);
    Notice();
    const std::vector<CTableRecord> table = Board().Users();
    const std::vector<std::string> seen = WhatClientsSee();

    // The table keeps the first 20 characters; the load trims them and ignores letter case.
    const std::string spellings[] = {
        "*~*DEPARTMENT*~*    X",
        "  *~*department*~*  Z",
        "*~*Department*~*\t\t\t\tmore",
        " *~*dEpArTmEnT*~*   " + std::string(30, 'y'),
        "*~*DEPARTMENT*~*",
    };
    for (const std::string& name : spellings) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Result(CRequest(5)
                             .Str("new@e2e.test")
                             .Str(name)
                             .Str("L")
                             .Str("NewPass")
                             .Int(0)
                             .Int(0)
                             .Int(0)
                             .Str(kAdminEmail)),
                  1);
        EXPECT_EQ(Result(CRequest(14).Str("m1@e2e.test").Str(name).Str("L").Str(kAdminEmail)), 1);
        Notice();
        EXPECT_EQ(Board().Users().size(), table.size());
        EXPECT_EQ(UserRecords(Board().Users()).size(), UserRecords(table).size());
        EXPECT_EQ(WhatClientsSee(), seen);
    }
    ConnectionTest();
    EXPECT_EQ(FindRecord(Board().Users(), "m1@e2e.test").Get("FNAME"), "Mia");
}

TEST_F(SettingsNoticeTest, ARecordAnotherProgramMarkedDeletedIsGoneAfterTheNotice) {
    Board().AddUser("ann@e2e.test", "Ann", "Lee", "AnnPass1", 0, false, false);
    Board().AddUser("temp@e2e.test", "Tem", "Porary", "TempPass", 0, false, false);
    Board().AddUser("zed@e2e.test", "Zed", "Last", "ZedPass1", 0, false, false);
    ASSERT_TRUE(MarkDeletedInPlace(Board().Install().UserTablePath(), "temp@e2e.test"));
    Notice();

    EXPECT_EQ(Result(CRequest(2).Str("temp@e2e.test")), 3);
    EXPECT_EQ(Result(CRequest(8).Str("temp@e2e.test").Int(1).Str("in").Str("temp@e2e.test")), 3);
    // Memory and table agree: the record is gone from both, the others are as they were.
    const std::vector<CTableRecord> users = UserRecords(Board().Users());
    std::vector<std::string> inTable;
    for (const CTableRecord& r : users) {
        EXPECT_FALSE(r.bDeleted) << r.Get("EMAIL");
        inTable.push_back(r.Get("EMAIL"));
    }
    EXPECT_EQ(inTable, (std::vector<std::string>{kAdminEmail, "ann@e2e.test", "zed@e2e.test"}));
    std::vector<std::string> inMemory;
    for (const CChangedUser& u : Poll(0, 0).users) {
        inMemory.push_back(u.email);
    }
    EXPECT_EQ(inMemory, inTable);
    EXPECT_EQ(Result(CRequest(8).Str("zed@e2e.test").Int(1).Str("in").Str("zed@e2e.test")), 0);
    EXPECT_EQ(FindRecord(Board().Users(), "zed@e2e.test").Get("STATUS"), "T");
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
