// The maintenance at the service's start: old daily log files are removed before the service
// serves, as the "Remove Logs" settings say.
#include <ctime>
#include <filesystem>
#include <fstream>

#include "e2e/ServiceFixture.h"

namespace fs = std::filesystem;

namespace {

// The daily log file of the local date `days` days before now.
std::string DailyLogName(int days) {
    const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
    std::tm local{};
    localtime_r(&t, &local);
    char name[32];
    std::strftime(name, sizeof(name), "pr_%m%d%Y.log", &local);
    return name;
}

struct CMaintenanceCase {
    const char* pszName;
    std::optional<std::uint32_t> removeLogs;  // "Remove Logs"; nullopt: the default (on)
    bool bOldRemoved;
};

class ServiceMaintenanceTest : public CServiceTest,
                               public ::testing::WithParamInterface<CMaintenanceCase> {};

TEST_P(ServiceMaintenanceTest, RunsAtTheServiceStart) {
    const CMaintenanceCase& c = GetParam();
    if (c.removeLogs) {
        m_install.SetSetting("Remove Logs", *c.removeLogs);
    }
    const std::string logs = m_install.ProgramFolder() + "/logs";
    fs::create_directories(logs);
    // Default "Remove Logs Days" is 7: the files of 7 to 105 days ago go, newer ones and
    // older ones stay. The dates are a day off the edges, so a run that crosses midnight
    // between this test's clock and the server's still finds them on the same side.
    const struct {
        int nDays;
        bool bInRange;
    } files[] = {{1, false}, {5, false}, {8, true}, {30, true}, {104, true}, {107, false}};
    for (const auto& f : files) {
        std::ofstream(logs + "/" + DailyLogName(f.nDays)) << "old line\r\n";
    }

    ASSERT_NE(InstallAndWaitServing(), 0);
    // The start-up maintenance ran before the ports opened.
    for (const auto& f : files) {
        const bool bExpectGone = c.bOldRemoved && f.bInRange;
        EXPECT_EQ(fs::exists(logs + "/" + DailyLogName(f.nDays)), !bExpectGone)
            << DailyLogName(f.nDays) << ", " << f.nDays << " days ago";
    }
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceMaintenanceTest,
                         ::testing::Values(CMaintenanceCase{"DefaultSettings", std::nullopt, true},
                                           CMaintenanceCase{"RemoveLogsOff", 0u, false}),
                         [](const auto& test) { return test.param.pszName; });

}  // namespace
