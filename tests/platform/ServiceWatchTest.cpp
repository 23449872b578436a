// What the manager records on its own when a service does not: a process that ends without
// reporting its stop (killed while running or while starting), a start the service reports
// failed, the copies of those entries in the system log, and the environment a service gets
// whoever starts it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include "helpers/ServiceTestSupport.h"
#include "platform/ServiceManager.h"
#include "platform/UniqueFd.h"

using namespace servicetest;

namespace {

// A syslog socket of the test's own: the datagrams sent to it.
class CSyslogSink {
public:
    explicit CSyslogSink(const std::string& path) : m_path(path) {
        m_fd.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        m_bBound = m_fd.IsValid() &&
                   bind(m_fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    bool IsBound() const { return m_bBound; }
    // The datagrams that came within `seconds` of the first, waiting at most that long for it.
    std::vector<std::string> Receive(int seconds) const {
        std::vector<std::string> got;
        pollfd pfd{m_fd.Get(), POLLIN, 0};
        int waitMs = seconds * 1000;
        while (poll(&pfd, 1, waitMs) > 0) {
            char buf[2048];
            const ssize_t n = recv(m_fd.Get(), buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) {
                got.emplace_back(buf, static_cast<size_t>(n));
            }
            waitMs = 200;  // what follows the first comes with it
        }
        return got;
    }

private:
    std::string m_path;
    CUniqueFd m_fd;
    bool m_bBound = false;
};

// A short folder of its own for the socket: a socket's path has a small limit.
std::string MakeSocketFolder() {
    char name[] = "/tmp/presendo-syslog-XXXXXX";
    return mkdtemp(name) != nullptr ? name : "";
}

class ServiceWatchTest : public CFakeServiceTest {
protected:
    ServiceWatchTest() : m_socketFolder(MakeSocketFolder()), m_sink(SocketPath()) {
        // The watcher of a start is a child of this process once its intermediate has ended,
        // so that the test can wait until it is done.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        setenv("PRESENDO_SYSLOG_SOCKET", SocketPath().c_str(), 1);
    }
    ~ServiceWatchTest() override {
        KillFakeService();
        WaitForWatchers();
        unsetenv("PRESENDO_SYSLOG_SOCKET");
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        std::error_code ec;
        std::filesystem::remove_all(m_socketFolder, ec);
    }
    std::string SocketPath() const { return m_socketFolder + "/log"; }

    // Waits (bounded) until every process this test started has ended; true when they have.
    static bool WaitForWatchers() {
        return WaitUntil([] {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        });
    }
    std::vector<std::string> Entries() const {
        return Exists(m_sys.Dir() + "/eventlog/Application.log")
                   ? ReadLines(m_sys.Dir() + "/eventlog/Application.log")
                   : std::vector<std::string>{};
    }
    // The status file's values as written, without the manager's reading of them.
    std::map<std::string, std::string> StatusFile() const {
        std::map<std::string, std::string> values;
        for (const std::string& line : ReadLines(Folder() + "/status")) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) {
                values[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        return values;
    }

    std::string m_socketFolder;
    CSyslogSink m_sink;
};

TEST_F(ServiceWatchTest, AProcessKilledWithoutItsStopIsRecordedStoppedWithOneEntry) {
    ASSERT_TRUE(m_svc);
    ASSERT_TRUE(m_sink.IsBound());
    struct Case {
        const char* name;
        bool bHoldStart;
        const char* eventId;
        const char* text;
    };
    const Case cases[] = {
        {"running", false, "0xC0001B6A", "The Fake Service service terminated unexpectedly: "},
        {"starting", true, "0xC0001B58", "The Fake Service service failed to start: "},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(m_sys.Dir() + "/eventlog/Application.log");
        if (c.bHoldStart) {
            Touch(Folder() + "/hold-start");
        }
        ASSERT_TRUE(StartService(m_svc.Get(), 0, nullptr)) << c.name << ": " << GetLastError();
        ASSERT_TRUE(WaitUntil([&] {
            const SERVICE_STATUS_PROCESS st = Status();
            return c.bHoldStart ? st.dwCheckPoint == 1 : st.dwCurrentState == SERVICE_RUNNING;
        })) << c.name;
        const auto pid = static_cast<pid_t>(Status().dwProcessId);
        ASSERT_EQ(kill(pid, SIGKILL), 0) << c.name;
        // Nobody queries: the file itself reads stopped.
        EXPECT_TRUE(WaitUntil([&] { return StatusFile()["CurrentState"] == "1"; }, 5)) << c.name;
        EXPECT_EQ(StatusFile()["ProcessId"], "0") << c.name;
        EXPECT_EQ(StatusFile()["Win32ExitCode"], "1067") << c.name;
        ASSERT_TRUE(WaitForWatchers()) << c.name;
        const std::vector<std::string> entries = Entries();
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_NE(entries[0].find(std::string("\tFakeSvc\tError\t") + c.eventId + "\t"),
                  std::string::npos)
            << entries[0];
        EXPECT_NE(entries[0].find(c.text), std::string::npos) << entries[0];
        EXPECT_NE(entries[0].find("signal 9 (KILL)"), std::string::npos) << entries[0];
        const std::vector<std::string> logged = m_sink.Receive(10);
        ASSERT_EQ(logged.size(), 1u) << c.name;
        // daemon.err, the service's name as the tag, the process that wrote it
        EXPECT_EQ(logged[0].rfind("<27>", 0), 0u) << logged[0];
        EXPECT_NE(logged[0].find(" FakeSvc["), std::string::npos) << logged[0];
        EXPECT_NE(logged[0].find(std::string("]: Error ") + c.eventId + ": " + c.text),
                  std::string::npos)
            << logged[0];
        std::filesystem::remove(Folder() + "/hold-start");
    }
}

TEST_F(ServiceWatchTest, AStartTheServiceReportsFailedLeavesOneEntryWithItsReason) {
    ASSERT_TRUE(m_svc);
    std::ofstream(Folder() + "/fail-start") << "the tables are missing";
    ASSERT_TRUE(StartService(m_svc.Get(), 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitUntil([&] { return Status().dwCurrentState == SERVICE_STOPPED; }));
    ASSERT_TRUE(WaitForWatchers());
    EXPECT_EQ(Status().dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
    const std::vector<std::string> entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("\tFakeSvc\tError\t0xC0001B58\t"), std::string::npos) << entries[0];
    EXPECT_NE(entries[0].find("The Fake Service service failed to start: the tables are missing."),
              std::string::npos)
        << entries[0];
}

// A program that cannot be run fails the start with the system's reason in the entry.
TEST_F(ServiceWatchTest, AProgramThatCannotRunLeavesOneEntryWithTheReason) {
    ASSERT_TRUE(m_svc);
    ASSERT_TRUE(ChangeServiceConfig(m_svc.Get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                    SERVICE_NO_CHANGE, "/nonexistent/program"));
    EXPECT_FALSE(StartService(m_svc.Get(), 0, nullptr));
    ASSERT_TRUE(WaitForWatchers());
    const std::vector<std::string> entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(
        entries[0].find("The Fake Service service failed to start: No such file or directory."),
        std::string::npos)
        << entries[0];
}

// Whoever starts the service, its time zone, temporary folder and language are the machine's.
TEST_F(ServiceWatchTest, TheServiceGetsAFixedEnvironmentNotItsStarters) {
    ASSERT_TRUE(m_svc);
    const std::map<std::string, std::string> starter = {{"TZ", "Asia/Tokyo"},
                                                        {"TMPDIR", "/starter-tmp"},
                                                        {"LANG", "de_DE.UTF-8"},
                                                        {"LC_ALL", "de_DE.UTF-8"}};
    std::map<std::string, std::string> saved;
    for (const auto& [name, value] : starter) {
        if (const char* old = std::getenv(name.c_str())) {
            saved[name] = old;
        }
        setenv(name.c_str(), value.c_str(), 1);
    }
    Touch(Folder() + "/hold-start");
    const int started = StartService(m_svc.Get(), 0, nullptr);
    for (const auto& [name, value] : starter) {
        const auto it = saved.find(name);
        if (it != saved.end()) {
            setenv(name.c_str(), it->second.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    ASSERT_TRUE(started) << GetLastError();
    ASSERT_TRUE(WaitUntil([&] { return Status().dwCheckPoint == 1; }));
    const std::string environ =
        ReadFileText("/proc/" + std::to_string(Status().dwProcessId) + "/environ");
    std::vector<std::string> vars;
    for (size_t pos = 0; pos < environ.size();) {
        const size_t end = environ.find('\0', pos);
        vars.push_back(environ.substr(pos, end - pos));
        pos = end == std::string::npos ? environ.size() : end + 1;
    }
    std::sort(vars.begin(), vars.end());
    const std::vector<std::string> expected = {
        "LANG=C",
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "PRESENDO_SERVICE=FakeSvc",
        "PRESENDO_SYSLOG_SOCKET=" + SocketPath(),
        "PRESENDO_SYSTEM_DIR=" + m_sys.Dir(),
    };
    EXPECT_EQ(vars, expected);
    std::filesystem::remove(Folder() + "/hold-start");
}

}  // namespace
