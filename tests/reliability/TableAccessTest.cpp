// The access an operator gave the tables (another group, a mode that lets that group read) stays
// through the packs that write them anew, on the real server under a strict umask: the start-up
// purge of old status history and Delete User.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/CommandCodes.h"
#include "reliability/ReliabilityUtil.h"

namespace {

// Appends a status-history record of 2001 for kAdmin as another xBase writer would (the checker's
// append_history); false when that failed.
bool AppendOldHistory(const std::string& strFolder) {
    const std::string command =
        "/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import check_tables; "
        "check_tables.append_history(sys.argv[2], [(sys.argv[3], True, \"old\", 1000000000, "
        "\"\")])' '" +
        std::string(PRESENDO_TEST_DATA) + "/reliability' '" + strFolder + "' '" + kAdmin + "'";
    return std::system(command.c_str()) == 0;
}

struct Access {
    gid_t group = 0;
    mode_t mode = 0;
    bool operator==(const Access&) const = default;
};

void PrintTo(const Access& a, std::ostream* os) {
    *os << "group " << a.group << ", mode 0" << std::oct << a.mode << std::dec;
}

Access AccessOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return Access{static_cast<gid_t>(-1), 0};
    }
    return Access{st.st_gid, st.st_mode & 07777};
}

TEST(TableAccessTest, APackKeepsTheGroupAndModeOfEveryTableUnderAStrictUmask) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving the tables a group the server's account is not in needs root";
    }
    CTestInstall install;
    install.SetSetting("Status History Days", 1);
    ASSERT_TRUE(BuildBoard(install));
    {
        CServerChild server(install);
        ASSERT_TRUE(server.WaitUntilServing());
        ASSERT_EQ(ResultOf(Exchange(AddUserRequest("gone@rel.test"))), 0);
        ASSERT_EQ(server.Stop(), std::optional<int>(1));
    }
    ASSERT_TRUE(AppendOldHistory(install.ProgramFolder()));
    ASSERT_NE(DumpTable(install.HistoryTablePath()).find("MESSAGE=old"), std::string::npos);

    const Access granted{getegid() == 0 ? gid_t{1} : gid_t{0}, 0640};
    const std::string tables[] = {install.UserTablePath(), install.MemoPath(),
                                  install.HistoryTablePath()};
    for (const std::string& path : tables) {
        ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), granted.group), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), granted.mode), 0) << path;
    }

    CServerChild server(install, [] { umask(077); });
    // The start-up purge has packed the history table before the server serves.
    ASSERT_TRUE(server.WaitUntilServing());
    EXPECT_EQ(DumpTable(install.HistoryTablePath()).find("MESSAGE=old"), std::string::npos);
    EXPECT_EQ(AccessOf(install.HistoryTablePath()), granted);

    ASSERT_EQ(
        ResultOf(Exchange(CRequest(CMD_DELETE_USER).Str("gone@rel.test").Str(kAdmin).Bytes())), 0);
    EXPECT_EQ(DumpTable(install.UserTablePath()).find("gone@rel.test"), std::string::npos);
    EXPECT_EQ(server.Stop(), std::optional<int>(1));
    for (const std::string& path : tables) {
        EXPECT_EQ(AccessOf(path), granted) << path;
    }
}

}  // namespace
