// The boot unit: its entries run as systemd runs them start the automatic services only and
// give every running service one shutdown control; installing and removing the unit on a
// host made of test folders and a stand-in systemctl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "helpers/ServiceTestSupport.h"
#include "helpers/UnitRunner.h"
#include "platform/BootUnit.h"
#include "platform/ProgramInfo.h"
#include "platform/ServiceManager.h"

using namespace servicetest;
using namespace unittest;

namespace {

const char* const kFakeService = PRESENDO_BIN_DIR "/presendo_fake_service";

class ServiceBootTest : public testing::Test {
protected:
    ServiceBootTest() : m_sys(TestSystemBase()) {
        m_scm = CServiceHandle(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        m_unit = ParseUnit(BootUnitText(PRESENDO_BIN_DIR, GetSystemDir()));
    }
    ~ServiceBootTest() override {
        for (const auto& [name, handle] : m_services) {
            SERVICE_STATUS_PROCESS st;
            if (QueryServiceStatusEx(handle->Get(), &st) && st.dwProcessId != 0) {
                kill(static_cast<pid_t>(st.dwProcessId), SIGKILL);
            }
        }
    }

    void Register(const std::string& name, std::uint32_t startType) {
        const std::string command = std::string("\"") + kFakeService + "\"";
        auto handle = std::make_unique<CServiceHandle>(CreateService(
            m_scm.Get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
            startType, SERVICE_ERROR_NORMAL, command.c_str()));
        ASSERT_TRUE(*handle) << name << ": " << GetLastError();
        m_services.emplace_back(name, std::move(handle));
    }
    SC_HANDLE Handle(const std::string& name) const {
        for (const auto& [n, handle] : m_services) {
            if (n == name) {
                return handle->Get();
            }
        }
        return nullptr;
    }
    std::uint32_t State(const std::string& name) const {
        SERVICE_STATUS st{};
        EXPECT_TRUE(QueryServiceStatus(Handle(name), &st));
        return st.dwCurrentState;
    }
    bool WaitForState(const std::string& name, std::uint32_t state) const {
        return WaitUntil([&] { return State(name) == state; }, 30);
    }
    long ShutdownControls(const std::string& name) const {
        const auto lines = ReadLines(m_sys.Dir() + "/services/" + name + "/fake.log");
        return std::count(lines.begin(), lines.end(), "control=5 main=1");
    }

    CPrivateSystemDir m_sys;
    CServiceHandle m_scm;
    CUnitEntries m_unit;
    std::vector<std::pair<std::string, std::unique_ptr<CServiceHandle>>> m_services;
};

TEST_F(ServiceBootTest, TheUnitNamesItsEntriesAndTheDatabase) {
    EXPECT_EQ(
        SplitCommand(m_unit.m_strStart),
        (std::vector<std::string>{std::string(PRESENDO_BIN_DIR) + "/presendo-services", "start"}));
    EXPECT_EQ(
        SplitCommand(m_unit.m_strStop),
        (std::vector<std::string>{std::string(PRESENDO_BIN_DIR) + "/presendo-services", "stop"}));
    EXPECT_EQ(m_unit.m_env, (std::vector<std::string>{"PRESENDO_SYSTEM_DIR=" + m_sys.Dir()}));
    const std::string text = BootUnitText(PRESENDO_BIN_DIR, GetSystemDir());
    // Services outlive the start command, so the unit stays active to have its stop run.
    EXPECT_NE(text.find("\nType=oneshot\n"), std::string::npos);
    EXPECT_NE(text.find("\nRemainAfterExit=yes\n"), std::string::npos);
    EXPECT_NE(text.find("\nWantedBy=multi-user.target\n"), std::string::npos);
    // The program prints the same unit for the install step.
    std::string printed;
    EXPECT_EQ(RunUnitCommand(
                  std::string(PRESENDO_BIN_DIR) + "/presendo-services unit " + PRESENDO_BIN_DIR,
                  m_unit.m_env, &printed),
              0);
    EXPECT_EQ(printed, text);
}

TEST_F(ServiceBootTest, BootStartsTheAutomaticServicesAndShutdownStopsEveryRunningOne) {
    Register("AutoOne", SERVICE_AUTO_START);
    Register("AutoTwo", SERVICE_AUTO_START);
    Register("OnDemand", SERVICE_DEMAND_START);
    Register("Off", SERVICE_DISABLED);
    Register("Leaving", SERVICE_AUTO_START);
    ASSERT_TRUE(DeleteService(Handle("Leaving")));  // removed at once: it is stopped
    ASSERT_FALSE(HasFailure());

    std::string out;
    ASSERT_EQ(RunUnitCommand(m_unit.m_strStart, m_unit.m_env, &out), 0) << out;
    EXPECT_EQ(out, "Started AutoOne.\nStarted AutoTwo.\n");
    EXPECT_TRUE(WaitForState("AutoOne", SERVICE_RUNNING));
    EXPECT_TRUE(WaitForState("AutoTwo", SERVICE_RUNNING));
    EXPECT_EQ(State("OnDemand"), SERVICE_STOPPED);
    EXPECT_EQ(State("Off"), SERVICE_STOPPED);

    // A second start (systemd restarting the unit) leaves the running ones as they are.
    SERVICE_STATUS_PROCESS before{};
    ASSERT_TRUE(QueryServiceStatusEx(Handle("AutoOne"), &before));
    ASSERT_EQ(RunUnitCommand(m_unit.m_strStart, m_unit.m_env, &out), 0) << out;
    EXPECT_EQ(out, "AutoOne runs already.\nAutoTwo runs already.\n");
    SERVICE_STATUS_PROCESS after{};
    ASSERT_TRUE(QueryServiceStatusEx(Handle("AutoOne"), &after));
    EXPECT_EQ(after.dwProcessId, before.dwProcessId);

    // A service on demand started by hand is stopped at shutdown too.
    ASSERT_TRUE(StartService(Handle("OnDemand"), 0, nullptr));
    ASSERT_TRUE(WaitForState("OnDemand", SERVICE_RUNNING));
    ASSERT_EQ(RunUnitCommand(m_unit.m_strStop, m_unit.m_env, &out), 0) << out;
    EXPECT_EQ(out, "Stopped AutoOne.\nStopped AutoTwo.\nStopped OnDemand.\n");
    for (const char* name : {"AutoOne", "AutoTwo", "OnDemand"}) {
        EXPECT_EQ(State(name), SERVICE_STOPPED) << name;
        EXPECT_EQ(ShutdownControls(name), 1) << name << ": one shutdown control";
    }
    EXPECT_EQ(ShutdownControls("Off"), 0);
    // Nothing runs: a stop finds nothing to do and still succeeds.
    ASSERT_EQ(RunUnitCommand(m_unit.m_strStop, m_unit.m_env, &out), 0) << out;
    EXPECT_EQ(out, "");
}

// A service that cannot start, or that stops at its start, fails the unit and is named; the
// others start all the same and stay running (the unit's kill mode spares them).
TEST_F(ServiceBootTest, AServiceThatDoesNotReachRunningFailsTheUnitAndIsNamed) {
    Register("Broken", SERVICE_AUTO_START);
    ASSERT_TRUE(ChangeServiceConfig(Handle("Broken"), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                    SERVICE_NO_CHANGE, "/nonexistent/program"));
    Register("Fine", SERVICE_AUTO_START);
    Register("Quitter", SERVICE_AUTO_START);
    std::ofstream(m_sys.Dir() + "/services/Quitter/fail-start") << "its port is taken";
    std::string out;
    EXPECT_EQ(RunUnitCommand(m_unit.m_strStart, m_unit.m_env, &out), 1) << out;
    EXPECT_EQ(out,
              "Failed to start Broken (error 2).\nStarted Fine.\nQuitter stopped at its start.\n");
    EXPECT_EQ(State("Fine"), SERVICE_RUNNING);
    EXPECT_NE(BootUnitText(PRESENDO_BIN_DIR, GetSystemDir()).find("\nKillMode=process\n"),
              std::string::npos);
    ASSERT_EQ(RunUnitCommand(m_unit.m_strStop, m_unit.m_env, &out), 0) << out;
    EXPECT_EQ(State("Fine"), SERVICE_STOPPED);
}

// The host's side: a run folder that says systemd runs it, a unit folder and a systemctl that
// notes its arguments (and fails when told to).
class BootUnitInstallTest : public testing::Test {
protected:
    BootUnitInstallTest() : m_sys(TestSystemBase()) {
        m_host.m_strRunDir = m_sys.Dir() + "/run-systemd";
        m_host.m_strUnitDir = m_sys.Dir() + "/units";
        m_host.m_strSystemctl = m_sys.Dir() + "/systemctl";
        std::filesystem::create_directories(m_host.m_strRunDir);
        std::filesystem::create_directories(m_host.m_strUnitDir);
        std::ofstream(m_host.m_strSystemctl) << "#!/bin/sh\necho \"$*\" >> '" << Calls()
                                             << "'\n[ ! -e '" << m_sys.Dir() << "/fail' ]\n";
        chmod(m_host.m_strSystemctl.c_str(), 0755);
    }
    std::string Calls() const { return m_sys.Dir() + "/calls"; }
    std::string UnitPath() const { return m_host.m_strUnitDir + "/" + kBootUnitName; }

    // Runs `call` as for the machine's database: without PRESENDO_SYSTEM_DIR.
    template <typename F>
    BootUnitResult ForTheMachine(F call) {
        unsetenv("PRESENDO_SYSTEM_DIR");
        const BootUnitResult result = call();
        setenv("PRESENDO_SYSTEM_DIR", m_sys.Dir().c_str(), 1);
        return result;
    }

    CPrivateSystemDir m_sys;
    CBootUnitHost m_host;
};

TEST_F(BootUnitInstallTest, InstallWritesEnablesAndRemoveDisables) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root installs the unit";
    }
    ASSERT_EQ(ForTheMachine([&] { return InstallBootUnit("/opt/presendo", m_host); }),
              BootUnitResult::Done);
    EXPECT_EQ(ReadFileText(UnitPath()), BootUnitText("/opt/presendo", "/var/lib/presendo"));
    // The services start in the unit: started when it is not active, reloaded when it is.
    EXPECT_EQ(ReadLines(Calls()),
              (std::vector<std::string>{"daemon-reload", "enable presendo-services.service",
                                        "reload-or-restart presendo-services.service"}));
    std::filesystem::remove(Calls());
    ASSERT_EQ(ForTheMachine([&] { return RemoveBootUnit(m_host); }), BootUnitResult::Done);
    EXPECT_FALSE(Exists(UnitPath()));
    EXPECT_EQ(ReadLines(Calls()),
              (std::vector<std::string>{"disable presendo-services.service", "daemon-reload"}));
}

TEST_F(BootUnitInstallTest, NothingIsTouchedWithoutSystemdOrForAPrivateDatabase) {
    // A private system dir (the one of this test) is not the machine's database.
    EXPECT_EQ(InstallBootUnit("/opt/presendo", m_host), BootUnitResult::NotAllowed);
    EXPECT_EQ(RemoveBootUnit(m_host), BootUnitResult::NotAllowed);
    std::filesystem::remove(m_host.m_strRunDir);
    EXPECT_EQ(ForTheMachine([&] { return InstallBootUnit("/opt/presendo", m_host); }),
              BootUnitResult::NoSystemd);
    EXPECT_EQ(ForTheMachine([&] { return RemoveBootUnit(m_host); }), BootUnitResult::NoSystemd);
    EXPECT_FALSE(Exists(UnitPath()));
    EXPECT_FALSE(Exists(Calls()));
}

TEST_F(BootUnitInstallTest, AFailingSystemctlIsReported) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root installs the unit";
    }
    Touch(m_sys.Dir() + "/fail");
    EXPECT_EQ(ForTheMachine([&] { return InstallBootUnit("/opt/presendo", m_host); }),
              BootUnitResult::Failed);
    EXPECT_EQ(ReadLines(Calls()), (std::vector<std::string>{"daemon-reload"}));
}

}  // namespace
