// What RunServer tells its host of a start that cannot serve: one StartFailed report whose
// reason is the line it logged, and no report after it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/CServerSettings.h"
#include "platform/Registry.h"
#include "server/data/BoardSecrets.h"
#include "server/data/TableAccess.h"
#include "server/handlers/RequestLog.h"
#include "server/process/RunServer.h"
#include "server/process/ServerGlobals.h"
#include "tests/support/ScratchDir.h"

namespace {

struct RunReport {
    ServerRunState state;
    std::string reason;
};

std::vector<RunReport> g_reports;

void RecordReport(ServerRunState state, const std::string& reason) {
    g_reports.push_back({state, reason});
}

class RunServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_Settings.SetProgramPathForTest(m_dir.Path() + "/PresendoServer");
        g_bConsole.store(0);
        DropLogLines();
    }

    // Runs the server as the service would and expects the one report of a failed start, whose
    // reason is the line it queued and names `result`.
    void ExpectStartFailed(const std::string& result) {
        g_reports.clear();
        g_bRunning.store(true);
        EXPECT_EQ(RunServer(RecordReport), 0u);
        ASSERT_EQ(g_reports.size(), 1u) << result;
        EXPECT_EQ(g_reports[0].state, ServerRunState::StartFailed) << result;
        EXPECT_NE(g_reports[0].reason.find(result), std::string::npos) << g_reports[0].reason;
        EXPECT_EQ(g_reports[0].reason, PopLogLine());
    }

    CScratchDir m_dir{"run-server"};
};

TEST_F(RunServerTest, AStartThatCannotServeReportsItsLineOnce) {
    // A digest key, and a user table that others may write: the start ends before any worker
    // (and before any port) is started.
    std::string key;
    ASSERT_EQ(CreateDigestKey(key), REG_SUCCESS);
    const std::string table = m_dir.Path() + "/presendo.wdb";
    std::ofstream(table) << "table";
    ASSERT_EQ(chmod(table.c_str(), 0666), 0);
    ASSERT_EQ(FirstWritableByOthers({table}), table);

    ExpectStartFailed("Table Writable By Group Or Others - " + table);
}

}  // namespace
