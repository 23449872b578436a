// A short crash campaign in CI: scripts/crash-campaign.sh kills the real server 20 times at
// random moments under a load of user and department changes and during its start-up purge,
// and checks the tables after every kill with an independent reader. Longer campaigns run from
// the script alone.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

TEST(CrashCampaignTest, TwentyKillsLoseDuplicateAndBringBackNothing) {
    // Bounded: the script is ended after 10 minutes whatever it does (it needs about 30 s).
    // This program holds the lock of the fixed ports already (support/PortLockEnvironment.cpp).
    const std::string command =
        "PRESENDO_PORTS_LOCKED=1 PRESENDO_SERVER='" + std::string(PRESENDO_BIN_DIR) +
        "/PresendoServer' timeout -s KILL 600 '" + std::string(PRESENDO_SOURCE_DIR) +
        "/scripts/crash-campaign.sh' 20 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), pipe)) > 0;) {
        output.append(buf, n);
    }
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    for (const char* line : {"\nkills: 20 (", "\nrecords lost: 0\n", "\nrecords duplicated: 0\n",
                             "\nrecords never asked for: 0\n", "\nrecords marked deleted: 0\n",
                             "\nrecords back from the dead: 0\n"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    EXPECT_EQ(output.find("PROBLEM"), std::string::npos) << output;
}

}  // namespace
