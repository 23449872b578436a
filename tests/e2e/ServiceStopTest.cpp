// The stop of the running service end to end, through the manager's stop control and as the
// host's shutdown (SIGTERM): one event-log entry, stop-pending reported, stopped reported only
// after the three workers ended (also with a monitor polling the status port), the process
// gone; and a service whose process was killed reads as stopped.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <sstream>
#include <thread>

#include "core/WireFormat.h"
#include "e2e/ServiceFixture.h"
#include "platform/EventLog.h"
#include "support/JoinOnceDone.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The published status at one moment, with what could be seen of the process then.
struct CStatusSample {
    std::uint32_t dwState = 0;
    std::uint32_t dwCheckPoint = 0;
    std::uint32_t dwWaitHint = 0;
    std::uint32_t dwControls = 0;
    bool bCommandListening = false;
    bool bStatusListening = false;
    int nThreads = 0;             // of the service process; 0 once it is gone
    bool bMonitorClosed = false;  // the polling monitor had found its connection closed
};

// A monitor that polls the status port every 20 ms, as the server monitor does, until the
// server closes the connection (bounded by 20 s).
class CPollingMonitor {
public:
    CPollingMonitor() {
        m_bConnected = m_client.Connect();
        if (m_bConnected) {
            m_thread.emplace([this] { Run(); });
        }
    }
    ~CPollingMonitor() {
        m_bQuit.store(true);
        if (m_thread) {
            m_thread->Join();
        }
    }
    CPollingMonitor(const CPollingMonitor&) = delete;
    CPollingMonitor& operator=(const CPollingMonitor&) = delete;

    bool IsConnected() const { return m_bConnected; }
    int Replies() const { return m_nReplies.load(); }
    bool ClosedByServer() const { return m_bClosed.load(); }
    const std::atomic<bool>& ClosedFlag() const { return m_bClosed; }

private:
    void Run() {
        const auto deadline = Clock::now() + 20s;
        while (!m_bQuit.load() && Clock::now() < deadline) {
            if (!m_client.Request(STATUS_CHECK_WORD_1, STATUS_CHECK_WORD_2)) {
                m_bClosed.store(true);
                return;
            }
            m_nReplies.fetch_add(1);
            std::this_thread::sleep_for(20ms);
        }
    }

    CStatusClient m_client;
    bool m_bConnected = false;
    std::atomic<bool> m_bQuit{false};
    std::atomic<bool> m_bClosed{false};
    std::atomic<int> m_nReplies{0};
    std::optional<CBoundedThread> m_thread;
};

// Samples the service's status file every millisecond and keeps every sample that differs
// from the one before, until stopped (bounded by 20 s).
class CStatusRecorder {
public:
    CStatusRecorder(const CTestInstall& install, pid_t pid, const std::atomic<bool>& monitorClosed)
        : m_install(install), m_pid(pid), m_monitorClosed(monitorClosed) {
        m_thread.emplace([this] { Run(); });
    }
    ~CStatusRecorder() { Stop(); }
    CStatusRecorder(const CStatusRecorder&) = delete;
    CStatusRecorder& operator=(const CStatusRecorder&) = delete;

    size_t SampleCount() const { return m_nSamples.load(); }

    std::vector<CStatusSample> Stop() {
        m_bQuit.store(true);
        m_thread->Join();
        return m_samples;
    }

private:
    void Run() {
        const auto deadline = Clock::now() + 20s;
        while (!m_bQuit.load() && Clock::now() < deadline) {
            const auto values = ReadStatusFile(m_install);
            if (values.count("CurrentState") != 0) {
                CStatusSample sample;
                sample.dwState = Number(values, "CurrentState");
                sample.dwCheckPoint = Number(values, "CheckPoint");
                sample.dwWaitHint = Number(values, "WaitHint");
                sample.dwControls = Number(values, "ControlsAccepted");
                if (m_samples.empty() || Differs(m_samples.back(), sample)) {
                    // What the process looked like when this status was first seen.
                    sample.bMonitorClosed = m_monitorClosed.load();
                    sample.nThreads = ThreadCountOf(m_pid);
                    sample.bCommandListening = IsListening(23079);
                    sample.bStatusListening = IsListening(23078);
                    m_samples.push_back(sample);
                    m_nSamples.store(m_samples.size());
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    static std::uint32_t Number(const std::map<std::string, std::string>& values, const char* key) {
        const auto it = values.find(key);
        return it == values.end() ? 0 : static_cast<std::uint32_t>(std::stoul(it->second));
    }

    static bool Differs(const CStatusSample& a, const CStatusSample& b) {
        return a.dwState != b.dwState || a.dwCheckPoint != b.dwCheckPoint ||
               a.dwWaitHint != b.dwWaitHint || a.dwControls != b.dwControls;
    }

    const CTestInstall& m_install;
    const pid_t m_pid;
    const std::atomic<bool>& m_monitorClosed;
    std::atomic<bool> m_bQuit{false};
    std::atomic<size_t> m_nSamples{0};
    std::vector<CStatusSample> m_samples;
    std::optional<CBoundedThread> m_thread;
};

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) {
        fields.push_back(field);
    }
    return fields;
}

// Local time with its offset: 2025-03-01T14:02:11+01:00.
bool IsEventTime(const std::string& text) {
    const std::string shape = "0000-00-00T00:00:00+00:00";
    if (text.size() != shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool bOk = shape[i] == '0'   ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                         : shape[i] == '+' ? text[i] == '+' || text[i] == '-'
                                           : text[i] == shape[i];
        if (!bOk) {
            return false;
        }
    }
    return true;
}

std::string AccountName() {
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : std::to_string(geteuid());
}

enum class StopBy { StopControl, Shutdown };

class ServiceStopTest : public CServiceTest, public ::testing::WithParamInterface<StopBy> {};

TEST_P(ServiceStopTest, StopsInOrderWhileAMonitorPolls) {
    const pid_t pid = InstallAndWaitServing();
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(EventLogLines(m_install).empty());

    CPollingMonitor monitor;
    ASSERT_TRUE(monitor.IsConnected());
    ASSERT_TRUE(WaitUntil([&] { return monitor.Replies() >= 3; }, 30s));
    // Main, service main, run thread and the three workers at least.
    const int nRunningThreads = ThreadCountOf(pid);
    ASSERT_GE(nRunningThreads, 6);

    CStatusRecorder recorder(m_install, pid, monitor.ClosedFlag());
    ASSERT_TRUE(WaitUntil([&] { return recorder.SampleCount() > 0; }, 30s));
    // A silent client that the command thread has accepted keeps it in its 5 s receive, so the
    // stop stays pending for seconds and the recorder sees it whatever the machine's load.
    CStatusClient silent;  // any loopback port will do
    ASSERT_TRUE(silent.Connect(23079));
    ASSERT_TRUE(WaitUntil(
        [] {
            unsigned long nWaiting = 1;
            return ListeningSocket(23079, nullptr, &nWaiting) && nWaiting == 0;
        },
        30s))
        << "the command thread did not accept the silent client";
    if (GetParam() == StopBy::StopControl) {
        const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
        const CServiceHandle service(OpenService(scm.Get(), SERVER_SERVICE_NAME, SERVICE_STOP));
        ASSERT_TRUE(service);
        SERVICE_STATUS status{};
        ASSERT_TRUE(ControlService(service.Get(), SERVICE_CONTROL_STOP, &status));
        // The status when the control handler returned.
        EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
        EXPECT_EQ(status.dwCheckPoint, 1u);
        EXPECT_EQ(status.dwWaitHint, 3000u);
    } else {
        ASSERT_EQ(kill(pid, SIGTERM), 0);
    }
    std::optional<int> exitCode;
    EXPECT_TRUE(WaitForProcessEnd(pid, 30s, &exitCode));
    EXPECT_EQ(exitCode, std::optional<int>(1));
    const std::vector<CStatusSample> samples = recorder.Stop();

    // Running, then stop-pending, then stopped, and nothing else.
    std::vector<std::uint32_t> states;
    for (const auto& s : samples) {
        if (states.empty() || states.back() != s.dwState) {
            states.push_back(s.dwState);
        }
    }
    EXPECT_EQ(states,
              (std::vector<std::uint32_t>{SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    for (const auto& s : samples) {
        if (s.dwState == SERVICE_STOP_PENDING) {
            EXPECT_EQ(s.dwCheckPoint, 1u);
            EXPECT_EQ(s.dwWaitHint, 3000u);
            EXPECT_EQ(s.dwControls, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
        }
    }
    const auto stopped = std::find_if(samples.begin(), samples.end(),
                                      [](const auto& s) { return s.dwState == SERVICE_STOPPED; });
    ASSERT_NE(stopped, samples.end());
    EXPECT_EQ(stopped->dwCheckPoint, 0u);
    EXPECT_EQ(stopped->dwWaitHint, 0u);
    // When stopped was first seen, the three workers had ended: both ports closed, the
    // monitor's connection closed by the server, and the worker threads gone.
    EXPECT_FALSE(stopped->bStatusListening);
    EXPECT_FALSE(stopped->bCommandListening);
    EXPECT_TRUE(stopped->bMonitorClosed);
    EXPECT_LE(stopped->nThreads, nRunningThreads - 3);
    EXPECT_TRUE(monitor.ClosedByServer());

    // Exactly one event-log entry.
    const auto lines = EventLogLines(m_install);
    ASSERT_EQ(lines.size(), 1u);
    const auto fields = SplitTabs(lines[0]);
    ASSERT_EQ(fields.size(), 8u) << lines[0];
    EXPECT_TRUE(IsEventTime(fields[0])) << fields[0];
    EXPECT_EQ(std::vector<std::string>(fields.begin() + 1, fields.end()),
              (std::vector<std::string>{"PresendoServer", "Information", "0x40000002", "0",
                                        AccountName(), "-", "Presendo Server"}));
    EXPECT_EQ(ReadFileText(EventLogPath()).back(), '\n');

    // The manager reads the service stopped; it stays registered.
    const auto status = QueryServerService();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status->dwProcessId, 0u);
    EXPECT_FALSE(IsListening(23079));
    EXPECT_FALSE(IsListening(23078));
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceStopTest,
                         ::testing::Values(StopBy::StopControl, StopBy::Shutdown),
                         [](const auto& test) {
                             return test.param == StopBy::StopControl ? "StopControl"
                                                                      : "ShutdownSignal";
                         });

class ServiceStopEdgeTest : public CServiceTest {};

TEST_F(ServiceStopEdgeTest, KilledProcessReadsStoppedAndCanStartAgain) {
    const pid_t pid = InstallAndWaitServing();
    ASSERT_NE(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    std::optional<int> exitCode;
    ASSERT_TRUE(WaitForProcessEnd(pid, 15s, &exitCode));
    EXPECT_EQ(exitCode, std::optional<int>(128 + SIGKILL));

    // Its watcher records it stopped in the file, nobody having asked ...
    EXPECT_TRUE(WaitUntil(
        [&] {
            return StatusFileValue(m_install, "CurrentState") == std::optional<std::uint32_t>(1);
        },
        5s));
    EXPECT_EQ(StatusFileValue(m_install, "ProcessId"), std::optional<std::uint32_t>(0));
    // ... and the manager reads the service stopped.
    const auto status = QueryServerService();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status->dwProcessId, 0u);

    const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
    const CServiceHandle service(
        OpenService(scm.Get(), SERVER_SERVICE_NAME, SERVICE_STOP | SERVICE_START));
    ASSERT_TRUE(service);
    SERVICE_STATUS controlled{};
    EXPECT_FALSE(ControlService(service.Get(), SERVICE_CONTROL_STOP, &controlled));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    // A kill is no stop: no stop entry, one entry that says how the process ended.
    EXPECT_TRUE(WaitUntil([&] { return !EventLogLines(m_install).empty(); }, 10s));
    const std::vector<std::string> entries = EventLogLines(m_install);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("\tPresendoServer\tError\t0xC0001B6A\t"), std::string::npos)
        << entries[0];
    EXPECT_NE(entries[0].find("The Presendo Server service terminated unexpectedly: the process "
                              "ended with signal 9 (KILL)"),
              std::string::npos)
        << entries[0];

    // A killed service can be started again and serves.
    ASSERT_TRUE(StartService(service.Get(), 0, nullptr));
    SERVICE_STATUS_PROCESS running{};
    ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 15s, &running));
    EXPECT_NE(running.dwProcessId, static_cast<std::uint32_t>(pid));
    const auto again = static_cast<pid_t>(running.dwProcessId);
    EXPECT_TRUE(WaitUntil(
        [again] { return ProcessListensOn(again, 23079) && ProcessListensOn(again, 23078); }, 15s));
}

// A stop that comes as soon as the service reports running (before its tables are loaded and
// its ports open) is carried out once the start-up is complete.
TEST_F(ServiceStopEdgeTest, StopRightAfterRunningIsReportedCompletes) {
    std::string out;
    ASSERT_EQ(m_install.Run({"Install"}, &out), 1);
    SERVICE_STATUS_PROCESS running{};
    ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 15s, &running));
    const auto pid = static_cast<pid_t>(running.dwProcessId);
    const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
    const CServiceHandle service(OpenService(scm.Get(), SERVER_SERVICE_NAME, SERVICE_STOP));
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service.Get(), SERVICE_CONTROL_STOP, &status));

    std::optional<int> exitCode;
    EXPECT_TRUE(WaitForProcessEnd(pid, 15s, &exitCode));
    EXPECT_EQ(exitCode, std::optional<int>(1));
    EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 1s));
    EXPECT_EQ(EventLogLines(m_install).size(), 1u);
    EXPECT_FALSE(IsListening(23079));
    EXPECT_FALSE(IsListening(23078));
}

// Further stop requests while the stop is pending, through the manager or as the host's
// shutdown, are not handed to the service again: one stop, one event-log entry.
TEST_F(ServiceStopEdgeTest, RequestsWhileStopPendingWriteNoFurtherEntry) {
    const pid_t pid = InstallAndWaitServing();
    ASSERT_NE(pid, 0);
    // A silent monitor keeps the status thread in its 5 s receive: the stop stays pending.
    CStatusClient silent;
    ASSERT_TRUE(silent.Connect());
    const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
    const CServiceHandle service(OpenService(scm.Get(), SERVER_SERVICE_NAME, SERVICE_STOP));
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service.Get(), SERVICE_CONTROL_STOP, &status));
    ASSERT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_FALSE(ControlService(service.Get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_TRUE(IsProcessAlive(pid)) << "the stop completed before the requests above";

    std::optional<int> exitCode;
    EXPECT_TRUE(WaitForProcessEnd(pid, 15s, &exitCode));
    EXPECT_EQ(exitCode, std::optional<int>(1));
    EXPECT_EQ(EventLogLines(m_install).size(), 1u);
}

}  // namespace
