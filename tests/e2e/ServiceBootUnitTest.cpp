// The server with the boot unit: the unit's start entry, run as systemd runs it, starts the
// registered server when its start type is automatic and not when it is on demand; the stop
// entry gives it the shutdown control, which it answers with one event-log entry and an
// orderly stop.
#include <gtest/gtest.h>

#include "e2e/ServiceFixture.h"
#include "platform/BootUnit.h"
#include "platform/helpers/UnitRunner.h"

using namespace std::chrono_literals;

namespace {

class ServiceBootUnitTest : public CServiceTest {
protected:
    void SetUp() override {
        CServiceTest::SetUp();
        m_unit = unittest::ParseUnit(BootUnitText(PRESENDO_BIN_DIR, m_install.SystemDir()));
    }
    int RunEntry(const std::string& line, std::string* out) const {
        return unittest::RunUnitCommand(line, m_unit.m_env, out);
    }
    void SetStartType(std::uint32_t startType) const {
        const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
        const CServiceHandle service(
            OpenService(scm.Get(), SERVER_SERVICE_NAME, SERVICE_CHANGE_CONFIG));
        ASSERT_TRUE(
            ChangeServiceConfig(service.Get(), SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE));
    }

    unittest::CUnitEntries m_unit;
};

TEST_F(ServiceBootUnitTest, BootStartsTheAutomaticServerAndShutdownStopsItWithOneEntry) {
    RegisterWithoutStart();
    std::string out;
    ASSERT_EQ(RunEntry(m_unit.m_strStart, &out), 0) << out;
    EXPECT_EQ(out, "Started PresendoServer.\n");
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30s, &status));
    const auto pid = static_cast<pid_t>(status.dwProcessId);
    EXPECT_TRUE(WaitUntil(
        [pid] { return ProcessListensOn(pid, 23079) && ProcessListensOn(pid, 23078); }, 30s));

    ASSERT_EQ(RunEntry(m_unit.m_strStop, &out), 0) << out;
    EXPECT_EQ(out, "Stopped PresendoServer.\n");
    const auto after = QueryServerService();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->dwCurrentState, SERVICE_STOPPED);
    std::optional<int> exitCode;
    EXPECT_TRUE(WaitForProcessEnd(pid, 30s, &exitCode));
    EXPECT_EQ(exitCode, std::optional<int>(1));
    const std::vector<std::string> entries = EventLogLines(m_install);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("\tPresendoServer\tInformation\t0x40000002\t"), std::string::npos)
        << entries[0];
    EXPECT_FALSE(IsListening(23079));

    // On demand, the boot leaves it stopped (a start would read start-pending by now).
    SetStartType(SERVICE_DEMAND_START);
    ASSERT_EQ(RunEntry(m_unit.m_strStart, &out), 0) << out;
    EXPECT_EQ(out, "");
    const auto onDemand = QueryServerService();
    ASSERT_TRUE(onDemand);
    EXPECT_EQ(onDemand->dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(onDemand->dwProcessId, 0u);
}

// A server that stops at its start (its command port taken) fails the unit's start entry,
// which names it: the unit then reads failed while the board is down.
TEST_F(ServiceBootUnitTest, AServerThatStopsAtItsStartFailsTheBootStart) {
    RegisterWithoutStart();
    CPortSquatter squatter;
    ASSERT_TRUE(squatter.Listening());
    std::string out;
    EXPECT_EQ(RunEntry(m_unit.m_strStart, &out), 1) << out;
    EXPECT_EQ(out, "PresendoServer stopped at its start.\n");
    const auto status = QueryServerService();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dwCurrentState, SERVICE_STOPPED);
}

}  // namespace
