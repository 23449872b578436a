// What the operator finds when the service does not serve: a start the server refuses leaves one
// event-log entry that says why, a service process killed leaves one entry and a status file
// that reads stopped, and an Uninstall during the start-up leaves no service behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/ServiceFixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class ServiceFailureTest : public CServiceTest {
protected:
    static bool StartServer() {
        const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
        const CServiceHandle service(OpenService(scm.Get(), SERVER_SERVICE_NAME, SERVICE_START));
        return service && StartService(service.Get(), 0, nullptr);
    }
    // The service's process, once the manager has recorded it.
    static pid_t ServerPid() {
        const auto status = QueryServerService();
        return status ? static_cast<pid_t>(status->dwProcessId) : 0;
    }
};

struct RefusalCase {
    const char* name;
    std::function<void(const CTestInstall&)> spoil;
    const char* reason;  // what the entry says after "failed to start: "
};

class ServiceRefusalTest : public ServiceFailureTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ServiceRefusalTest, ARefusedStartLeavesOneEntryWithTheReason) {
    RegisterWithoutStart();
    GetParam().spoil(m_install);
    ASSERT_TRUE(StartServer()) << GetLastError();
    const pid_t pid = ServerPid();
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 30s, &status)) << status.dwCurrentState;
    ASSERT_TRUE(pid == 0 || WaitForProcessEnd(pid, 30s));
    ASSERT_TRUE(WaitUntil([&] { return !EventLogLines(m_install).empty(); }, 10s));
    const std::vector<std::string> entries = EventLogLines(m_install);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("\tPresendoServer\tError\t0xC0001B58\t"), std::string::npos)
        << entries[0];
    EXPECT_NE(entries[0].find(std::string("\tThe Presendo Server service failed to start: ") +
                              GetParam().reason),
              std::string::npos)
        << entries[0];
    EXPECT_EQ(StatusFileValue(m_install, "CurrentState"), std::optional<std::uint32_t>(1));
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ServiceRefusalTest,
    ::testing::Values(RefusalCase{"SecretsOthersCanRead",
                                  [](const CTestInstall& install) {
                                      chmod(install.SecurityValuesPath().c_str(), 0644);
                                  },
                                  "Server Error: Security Settings Unreadable - Presendo Server."},
                      RefusalCase{"TableOthersCanWrite",
                                  [](const CTestInstall& install) {
                                      chmod(install.UserTablePath().c_str(), 0666);
                                  },
                                  "Server Error: Table Writable By Group Or Others - "},
                      RefusalCase{"NoUserTable",
                                  [](const CTestInstall& install) {
                                      fs::remove(install.UserTablePath());
                                      fs::remove(install.MemoPath());
                                  },
                                  "Database Error: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Killed while it serves: nobody asks, and still the file reads stopped within seconds and the
// event log holds one entry that says how the process ended.
TEST_F(ServiceFailureTest, AKilledServiceLeavesOneEntryAndAStoppedStatusFile) {
    const pid_t pid = InstallAndWaitServing();
    ASSERT_NE(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return StatusFileValue(m_install, "CurrentState") == std::optional<std::uint32_t>(1);
        },
        5s));
    EXPECT_EQ(StatusFileValue(m_install, "ProcessId"), std::optional<std::uint32_t>(0));
    ASSERT_TRUE(WaitUntil([&] { return !EventLogLines(m_install).empty(); }, 10s));
    const std::vector<std::string> entries = EventLogLines(m_install);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("\tPresendoServer\tError\t0xC0001B6A\t"), std::string::npos)
        << entries[0];
    EXPECT_NE(entries[0].find("The Presendo Server service terminated unexpectedly: the process "
                              "ended with signal 9 (KILL)"),
              std::string::npos)
        << entries[0];
}

// A lock on the whole of a file, as another program holding a table would take it.
class CTableLock {
public:
    explicit CTableLock(const std::string& path) : m_fd(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        m_bLocked = m_fd >= 0 && fcntl(m_fd, F_OFD_SETLK, &lock) == 0;
    }
    ~CTableLock() { Release(); }
    CTableLock(const CTableLock&) = delete;
    CTableLock& operator=(const CTableLock&) = delete;
    bool IsLocked() const { return m_bLocked; }
    void Release() {
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd;
    bool m_bLocked = false;
};

// Uninstall while the service waits for a table that another program holds during its
// start-up: the stop follows the start-up, the removal follows the stop, and nothing of the
// service is left running.
TEST_F(ServiceFailureTest, UninstallWhileStartingLeavesNoServiceOnceTheStartIsComplete) {
    RegisterWithoutStart();
    CTableLock held(m_install.UserTablePath());
    ASSERT_TRUE(held.IsLocked());
    ASSERT_TRUE(StartServer()) << GetLastError();
    const pid_t pid = ServerPid();
    ASSERT_NE(pid, 0);
    UninstallSayingRemoved();
    EXPECT_EQ(StatusFileValue(m_install, "CurrentState"),
              std::optional<std::uint32_t>(SERVICE_START_PENDING))
        << "the start-up was over before the Uninstall";
    held.Release();
    EXPECT_TRUE(WaitForProcessEnd(pid, 30s)) << "the service runs on after its removal";
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(ServiceFolderOf(m_install)); }, 15s));
    EXPECT_FALSE(IsListening(23079));
}

}  // namespace
