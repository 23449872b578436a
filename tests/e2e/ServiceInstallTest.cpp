// The server's service commands end to end: Install registers and starts the service,
// Uninstall stops and removes it, and the failures of a second Install, of an Uninstall with
// nothing installed and of a start by hand without an argument.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/WireFormat.h"
#include "e2e/ServiceFixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kConnectionTest = 2;

class ServiceInstallTest : public CServiceTest {};

TEST_F(ServiceInstallTest, InstallRegistersStartsAndServes) {
    const pid_t pid = InstallAndWaitServing();
    ASSERT_NE(pid, 0);

    // The registration as the database stores it, byte for byte.
    EXPECT_EQ(ReadFileText(ServiceFolderOf(m_install) + "/config"),
              "DisplayName=Presendo Server\n"
              "BinaryPathName=\"" +
                  m_install.ServerPath() +
                  "\"\n"
                  "ServiceType=16\n"
                  "StartType=2\n"
                  "ErrorControl=1\n"
                  "ServiceStartName=LocalSystem\n");
    // ... and as the manager reports it.
    const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
    ASSERT_TRUE(scm);
    const CServiceHandle service(
        OpenService(scm.Get(), SERVER_SERVICE_NAME, SERVICE_QUERY_CONFIG | SERVICE_INTERROGATE));
    ASSERT_TRUE(service);
    alignas(QUERY_SERVICE_CONFIG) char buffer[8192];
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buffer);
    std::uint32_t needed = 0;
    ASSERT_TRUE(QueryServiceConfig(service.Get(), config, sizeof(buffer), &needed));
    EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
    EXPECT_EQ(config->dwErrorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(std::string(config->lpBinaryPathName), "\"" + m_install.ServerPath() + "\"");
    EXPECT_EQ(std::string(config->lpServiceStartName), "LocalSystem");
    EXPECT_EQ(std::string(config->lpDisplayName), "Presendo Server");

    // The published status of a running service: stop and shutdown accepted, no progress
    // fields, the process of the install's program copy.
    const auto status = QueryServerService();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(status->dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    EXPECT_EQ(status->dwCheckPoint, 0u);
    EXPECT_EQ(status->dwWaitHint, 0u);
    EXPECT_EQ(status->dwWin32ExitCode, 0u);
    EXPECT_EQ(ProgramOf(pid), fs::canonical(m_install.ServerPath()).string());

    // An interrogate re-reports the running state with checkpoint 0.
    SERVICE_STATUS interrogated{};
    ASSERT_TRUE(ControlService(service.Get(), SERVICE_CONTROL_INTERROGATE, &interrogated));
    EXPECT_EQ(interrogated.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(interrogated.dwCheckPoint, 0u);
    EXPECT_EQ(interrogated.dwWaitHint, 0u);

    // The command port answers a board client.
    const auto reply = Exchange(CRequest(kConnectionTest).Str(ADMIN_EMAIL).Bytes());
    ASSERT_TRUE(reply);
    CReply r = *reply;
    EXPECT_EQ(r.Int(), kConnectionTest);
    EXPECT_EQ(r.Int(), 0);  // the user is known
    EXPECT_EQ(r.Remaining(), 0u);
    EXPECT_TRUE(IsProcessAlive(pid));
}

// A service whose command port another process holds does not run: it stops with an error
// entry in the event log, Install says it did not start, and nothing of it listens. Once the
// port is free again the registered service starts and serves.
TEST_F(ServiceInstallTest, ACommandPortHeldByAnotherProcessStopsTheServiceAndInstallSaysSo) {
    CPortSquatter squatter;
    ASSERT_TRUE(squatter.Listening());

    std::string out;
    std::string err;
    EXPECT_EQ(m_install.Run({"Install"}, &out, &err), 1);
    EXPECT_EQ(out, InstalledOutput());
    EXPECT_EQ(err, "The Presendo Server service did not start.\n");

    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 15s, &status)) << status.dwCurrentState;
    EXPECT_TRUE(WaitUntil([] { return !IsListening(23078); }, 15s));
    const std::vector<std::string> entries = EventLogLines(m_install);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("\tPresendoServer\tError\t0xC0000003\t"), std::string::npos)
        << entries[0];
    EXPECT_NE(entries[0].find("\tPresendo Server: Command Port Could Not Be Opened"),
              std::string::npos)
        << entries[0];

    squatter.Close();
    const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
    ASSERT_TRUE(scm);
    const CServiceHandle service(OpenService(scm.Get(), SERVER_SERVICE_NAME, SERVICE_START));
    ASSERT_TRUE(service);
    ASSERT_TRUE(StartService(service.Get(), 0, nullptr));
    ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 15s, &status)) << status.dwCurrentState;
    const auto pid = static_cast<pid_t>(status.dwProcessId);
    // Running is reported once the command port listens.
    EXPECT_TRUE(ProcessListensOn(pid, 23079));
    const auto reply = Exchange(CRequest(kConnectionTest).Str(ADMIN_EMAIL).Bytes());
    ASSERT_TRUE(reply);
    CReply r = *reply;
    EXPECT_EQ(r.Int(), kConnectionTest);
    EXPECT_EQ(r.Int(), 0);
}

// A status port that another process holds: the service runs and serves, but says so in the
// event log, Install says so on stderr, and the service takes the port once it is free.
TEST_F(ServiceInstallTest, AStatusPortHeldByAnotherProcessIsReportedAndTakenOnceFree) {
    CPortSquatter squatter(23078, INADDR_LOOPBACK);
    ASSERT_TRUE(squatter.Listening());

    std::string out;
    std::string err;
    EXPECT_EQ(m_install.Run({"Install"}, &out, &err), 1);
    EXPECT_EQ(out, InstalledOutput());
    EXPECT_EQ(err,
              "The Presendo Server service could not open its status port: another process "
              "holds it. The service tries it again.\n");
    const auto status = QueryServerService();
    ASSERT_TRUE(status);
    ASSERT_EQ(status->dwCurrentState, SERVICE_RUNNING);
    const auto pid = static_cast<pid_t>(status->dwProcessId);
    EXPECT_TRUE(ProcessListensOn(pid, 23079));
    const std::vector<std::string> entries = EventLogLines(m_install);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("\tPresendoServer\tError\t0xC0000004\t"), std::string::npos)
        << entries[0];
    EXPECT_NE(entries[0].find("\tPresendo Server: Status Port Could Not Be Opened"),
              std::string::npos)
        << entries[0];

    squatter.Close();
    EXPECT_TRUE(WaitUntil([pid] { return ProcessListensOn(pid, 23078); }, 30s));
    CStatusClient monitor;
    ASSERT_TRUE(monitor.Connect());
    EXPECT_EQ(monitor.Request(STATUS_CHECK_WORD_1, STATUS_CHECK_WORD_2),
              StatusReplyOf("Presendo Server v3.20"));
    EXPECT_EQ(EventLogLines(m_install).size(), 1u);
}

// A second Install changes nothing, whether the first one's service runs or was stopped.
class SecondInstallTest : public CServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondInstallTest, FailsAndLeavesTheServiceAsItWas) {
    const bool bStopFirst = GetParam();
    const pid_t pid = InstallAndWaitServing();
    ASSERT_NE(pid, 0);
    if (bStopFirst) {
        const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
        const CServiceHandle service(OpenService(scm.Get(), SERVER_SERVICE_NAME, SERVICE_STOP));
        SERVICE_STATUS status;
        ASSERT_TRUE(ControlService(service.Get(), SERVICE_CONTROL_STOP, &status));
        ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 15s));
        ASSERT_TRUE(WaitForProcessEnd(pid, 15s));
    }
    const std::string before = SnapshotTree(m_install.SystemDir());

    std::string out;
    std::string err;
    EXPECT_EQ(m_install.Run({"Install"}, &out, &err), 1);
    EXPECT_EQ(out, "Installing the Presendo Server service...\n");
    EXPECT_EQ(err, "Failed to install the Presendo Server service.\n");

    EXPECT_EQ(SnapshotTree(m_install.SystemDir()), before);
    const auto status = QueryServerService();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dwCurrentState, bStopFirst ? SERVICE_STOPPED : SERVICE_RUNNING);
    EXPECT_EQ(IsProcessAlive(pid), !bStopFirst);
}

INSTANTIATE_TEST_SUITE_P(Service, SecondInstallTest, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Stopped" : "Running"; });

TEST_F(ServiceInstallTest, UninstallStopsAndRemovesARunningService) {
    const pid_t pid = InstallAndWaitServing();
    ASSERT_NE(pid, 0);
    UninstallSayingRemoved();

    // The removal completes with the stop, which Uninstall does not wait for.
    std::optional<int> exitCode;
    EXPECT_TRUE(WaitForProcessEnd(pid, 15s, &exitCode));
    EXPECT_EQ(exitCode, std::optional<int>(1));
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(ServiceFolderOf(m_install)); }, 15s));
    EXPECT_FALSE(IsListening(23079));
    EXPECT_FALSE(IsListening(23078));
    EXPECT_EQ(EventLogLines(m_install).size(), 1u);

    const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
    ASSERT_TRUE(scm);
    EXPECT_FALSE(OpenService(scm.Get(), SERVER_SERVICE_NAME, SERVICE_QUERY_STATUS));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    // Removed means removed: a second Uninstall finds nothing.
    std::string out;
    std::string err;
    EXPECT_EQ(m_install.Run({"Uninstall"}, &out, &err), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Failed to open the Presendo Server service.\n");
}

TEST_F(ServiceInstallTest, UninstallWithNothingInstalledFails) {
    const std::string before = SnapshotTree(m_install.SystemDir());
    std::string out;
    std::string err;
    EXPECT_EQ(m_install.Run({"uninstall"}, &out, &err), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Failed to open the Presendo Server service.\n");
    // Opening the manager may create its database folder, which stays empty.
    const std::string services = m_install.SystemDir() + "/services";
    EXPECT_TRUE(!fs::exists(services) || fs::is_empty(services));
    std::string after = SnapshotTree(m_install.SystemDir());
    const size_t line = after.find("\nservices mode=");
    if (line != std::string::npos) {
        after.erase(line, after.find('\n', line + 1) - line);
    }
    EXPECT_EQ(after, before);
}

// While the stop that an Uninstall started is still pending, the service is marked for
// deletion: a second Uninstall cannot remove it again and an Install cannot take its name.
TEST_F(ServiceInstallTest, ServiceMarkedForDeletionCannotBeRemovedOrInstalledAgain) {
    const pid_t pid = InstallAndWaitServing();
    ASSERT_NE(pid, 0);
    // A monitor that connects and then stays silent holds the status thread in its receive
    // for up to 5 s, so the stop stays pending that long.
    CStatusClient silent;
    ASSERT_TRUE(silent.Connect());
    std::string out;
    std::string err;
    ASSERT_EQ(m_install.Run({"Uninstall"}, &out, &err), 1);
    ASSERT_EQ(err, "");
    ASSERT_TRUE(fs::exists(ServiceFolderOf(m_install) + "/deleted")) << "stopped too early";

    EXPECT_EQ(m_install.Run({"Uninstall"}, &out, &err), 1);
    EXPECT_EQ(out, "Removing the Presendo Server service...\n");
    EXPECT_EQ(err, "Failed to remove the Presendo Server service.\n");
    EXPECT_EQ(m_install.Run({"Install"}, &out, &err), 1);
    EXPECT_EQ(out, "Installing the Presendo Server service...\n");
    EXPECT_EQ(err, "Failed to install the Presendo Server service.\n");
    EXPECT_TRUE(IsProcessAlive(pid)) << "the checks above ran after the stop; they prove nothing";

    EXPECT_TRUE(WaitForProcessEnd(pid, 15s));
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(ServiceFolderOf(m_install)); }, 15s));
    EXPECT_EQ(EventLogLines(m_install).size(), 1u);
}

// A start by hand without an argument is refused by the dispatcher: exit code 1, no output,
// and the service database as it was, whatever state the service is in.
enum class Registration { None, Stopped, Running };

class HandStartTest : public CServiceTest, public ::testing::WithParamInterface<Registration> {};

TEST_P(HandStartTest, DispatcherRefusesAndChangesNothing) {
    pid_t pid = 0;
    if (GetParam() == Registration::Stopped) {
        RegisterWithoutStart();
    } else if (GetParam() == Registration::Running) {
        pid = InstallAndWaitServing();
        ASSERT_NE(pid, 0);
    }
    const std::string systemBefore = SnapshotTree(m_install.SystemDir());
    const std::string programBefore = SnapshotTree(m_install.ProgramFolder());

    std::string out;
    std::string err;
    EXPECT_EQ(m_install.Run({}, &out, &err), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");

    EXPECT_EQ(SnapshotTree(m_install.SystemDir()), systemBefore);
    EXPECT_EQ(SnapshotTree(m_install.ProgramFolder()), programBefore);
    if (pid != 0) {
        // The running service still has its control channel: it answers and stops.
        const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
        const CServiceHandle service(OpenService(scm.Get(), SERVER_SERVICE_NAME, SERVICE_STOP));
        SERVICE_STATUS status;
        EXPECT_TRUE(ControlService(service.Get(), SERVICE_CONTROL_STOP, &status));
        EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 15s));
        EXPECT_TRUE(WaitForProcessEnd(pid, 15s));
    }
}

INSTANTIATE_TEST_SUITE_P(Service, HandStartTest,
                         ::testing::Values(Registration::None, Registration::Stopped,
                                           Registration::Running),
                         [](const auto& test) {
                             switch (test.param) {
                                 case Registration::None:
                                     return "NothingRegistered";
                                 case Registration::Stopped:
                                     return "RegisteredStopped";
                                 default:
                                     return "Running";
                             }
                         });

}  // namespace
