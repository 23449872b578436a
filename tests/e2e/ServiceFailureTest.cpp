// What the operator finds when the service does not serve: a start the server refuses leaves one
// event-log entry that says why, and a status that reads stopped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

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

// A lock on the whole of a file, as another program that holds a table for itself takes it.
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

struct RefusalCase {
    const char* name;
    // Spoils the install; what it returns is held until the start has failed.
    std::function<std::shared_ptr<void>(const CTestInstall&)> spoil;
    const char* reason;  // what the entry says after "failed to start: "
};

class ServiceRefusalTest : public ServiceFailureTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ServiceRefusalTest, ARefusedStartLeavesOneEntryWithTheReason) {
    RegisterWithoutStart();
    const std::shared_ptr<void> held = GetParam().spoil(m_install);
    ASSERT_TRUE(StartServer()) << GetLastError();
    const pid_t pid = ServerPid();
    SERVICE_STATUS_PROCESS status{};
    // A lock is retried for up to 30 s before the table engine gives up.
    ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 90s, &status)) << status.dwCurrentState;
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
                                  [](const CTestInstall& install) -> std::shared_ptr<void> {
                                      chmod(install.SecurityValuesPath().c_str(), 0644);
                                      return nullptr;
                                  },
                                  "Server Error: Security Settings Unreadable - Presendo Server."},
                      RefusalCase{"TableOthersCanWrite",
                                  [](const CTestInstall& install) -> std::shared_ptr<void> {
                                      chmod(install.UserTablePath().c_str(), 0666);
                                      return nullptr;
                                  },
                                  "Server Error: Table Writable By Group Or Others - "},
                      RefusalCase{"NoUserTable",
                                  [](const CTestInstall& install) -> std::shared_ptr<void> {
                                      fs::remove(install.UserTablePath());
                                      fs::remove(install.MemoPath());
                                      return nullptr;
                                  },
                                  "Database Error: "},
                      RefusalCase{"TableHeldByAnotherProgram",
                                  [](const CTestInstall& install) -> std::shared_ptr<void> {
                                      auto lock =
                                          std::make_shared<CTableLock>(install.UserTablePath());
                                      EXPECT_TRUE(lock->IsLocked());
                                      return lock;
                                  },
                                  "Database Error: "}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
