// The dispatcher in this process: refusals when the process was not started for the service,
// the control handler on the dispatcher's calling thread, and status handles.
#include <gtest/gtest.h>

#include <atomic>

#include "helpers/ServiceTestSupport.h"
#include "platform/ServiceManager.h"
#include "platform/Sync.h"
#include "platform/service/ControlChannel.h"
#include "platform/service/ServiceDatabase.h"
#include "support/JoinOnceDone.h"

using namespace servicetest;

namespace {

std::atomic<int> g_mainCalls{0};
std::atomic<std::uint32_t> g_lastControl{0};
std::thread::id g_handlerThread;
SERVICE_STATUS_HANDLE g_hStatus = nullptr;
CEvent g_stopAsked(true, false);
// The test lets the service leave start-pending and stop-pending with these, so that it can
// look at each state while the service is held in it.
CEvent g_goRunning(true, false);
CEvent g_goStopped(true, false);

SERVICE_STATUS StatusOf(std::uint32_t state) {
    SERVICE_STATUS st;
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    return st;
}

void Handler(std::uint32_t control) {
    g_handlerThread = std::this_thread::get_id();
    g_lastControl = control;
    if (control == SERVICE_CONTROL_STOP) {
        const SERVICE_STATUS st = StatusOf(SERVICE_STOP_PENDING);
        SetServiceStatus(g_hStatus, &st);
        g_stopAsked.Set();
    }
}

void CountingMain(std::uint32_t, char**) {
    ++g_mainCalls;
}

void InProcessMain(std::uint32_t argc, char** argv) {
    ++g_mainCalls;
    EXPECT_EQ(argc, 1u);
    EXPECT_EQ(RegisterServiceCtrlHandler("SomeOtherName", Handler), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    g_hStatus = RegisterServiceCtrlHandler(argv[0], Handler);
    ASSERT_NE(g_hStatus, nullptr);
    SERVICE_STATUS st = StatusOf(SERVICE_RUNNING);
    EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5151), &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    st.dwCurrentState = 99;
    EXPECT_FALSE(SetServiceStatus(g_hStatus, &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    st = StatusOf(SERVICE_START_PENDING);
    EXPECT_TRUE(SetServiceStatus(g_hStatus, &st));
    g_goRunning.Wait(30000);
    st = StatusOf(SERVICE_RUNNING);
    EXPECT_TRUE(SetServiceStatus(g_hStatus, &st));
    g_stopAsked.Wait(30000);
    g_goStopped.Wait(30000);
    st = StatusOf(SERVICE_STOPPED);
    EXPECT_TRUE(SetServiceStatus(g_hStatus, &st));
}

class ServiceDispatcherTest : public testing::Test {
protected:
    ServiceDispatcherTest() : m_sys(TestSystemBase()) {
        g_mainCalls = 0;
        g_lastControl = 0;
        g_stopAsked.Reset();
        g_goRunning.Reset();
        g_goStopped.Reset();
        m_scm = CServiceHandle(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        m_svc = CServiceHandle(CreateService(
            m_scm.Get(), "InProc", "In Process", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
            SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true"));
    }
    ~ServiceDispatcherTest() override { unsetenv("PRESENDO_SERVICE"); }

    std::string Folder() const { return m_sys.Dir() + "/services/InProc"; }

    CPrivateSystemDir m_sys;
    CServiceHandle m_scm;
    CServiceHandle m_svc;
};

TEST_F(ServiceDispatcherTest, RefusesAProcessNotStartedForItsService) {
    ASSERT_TRUE(m_svc);
    const std::string statusBefore = ReadFileText(Folder() + "/status");
    struct Case {
        const char* env;  // PRESENDO_SERVICE, null: unset
        const char* entry;
    };
    const Case cases[] = {
        {nullptr, "InProc"},       // started by hand
        {"Other", "InProc"},       // started for another service
        {"NotThere", "NotThere"},  // a name the manager does not know
        {"", "InProc"},
    };
    for (const Case& c : cases) {
        if (c.env != nullptr) {
            setenv("PRESENDO_SERVICE", c.env, 1);
        } else {
            unsetenv("PRESENDO_SERVICE");
        }
        const SERVICE_TABLE_ENTRY table[] = {{c.entry, CountingMain}, {nullptr, nullptr}};
        SetLastError(0);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(StartServiceCtrlDispatcher(table), 0) << (c.env ? c.env : "(unset)");
        // At once: no lock and no wait for a manager (bounded loosely for a busy machine).
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
        EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    EXPECT_EQ(g_mainCalls, 0);
    EXPECT_EQ(ReadFileText(Folder() + "/status"), statusBefore);
    EXPECT_FALSE(Exists(Folder() + "/control"));
    EXPECT_EQ(RegisterServiceCtrlHandler("InProc", Handler), nullptr);
}

// A second process for the service while the recorded one lives would take over its status and
// control socket; it is refused as one the manager did not start.
TEST_F(ServiceDispatcherTest, RefusesAProcessWhileTheRecordedServiceProcessLives) {
    ASSERT_TRUE(m_svc);
    CServiceStatusRecord running;
    running.m_status = StatusOf(SERVICE_RUNNING);
    running.m_dwProcessId = static_cast<std::uint32_t>(getppid());
    ASSERT_TRUE(
        ServiceDb::GetProcessStartTime(running.m_dwProcessId, running.m_qwProcessStartTime));
    ASSERT_TRUE(ServiceDb::WriteStatus(Folder(), running));
    const std::string statusBefore = ReadFileText(Folder() + "/status");
    setenv("PRESENDO_SERVICE", "InProc", 1);
    const SERVICE_TABLE_ENTRY table[] = {{"InProc", CountingMain}, {nullptr, nullptr}};
    SetLastError(0);
    EXPECT_EQ(StartServiceCtrlDispatcher(table), 0);
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(g_mainCalls, 0);
    EXPECT_EQ(ReadFileText(Folder() + "/status"), statusBefore);
    EXPECT_FALSE(Exists(Folder() + "/control"));
}

TEST_F(ServiceDispatcherTest, RunsServiceMainAndCallsTheHandlerOnTheCallingThread) {
    ASSERT_TRUE(m_svc);
    setenv("PRESENDO_SERVICE", "InProc", 1);
    // The entry's name is compared without regard to case, like the manager's names.
    const SERVICE_TABLE_ENTRY table[] = {
        {"Decoy", CountingMain}, {"inproc", InProcessMain}, {nullptr, nullptr}};
    std::thread::id dispatcherThread;
    std::atomic<int> result{-1};
    CBoundedThread dispatcher([&] {
        dispatcherThread = std::this_thread::get_id();
        result = StartServiceCtrlDispatcher(table);
    });
    SERVICE_STATUS status;
    const auto inState = [&](std::uint32_t state) {
        return WaitUntil([&] {
            return QueryServiceStatus(m_svc.Get(), &status) && status.dwCurrentState == state;
        });
    };
    // While it starts and while it stops, no control but the shutdown reaches the handler:
    // neither through the manager nor sent straight to the dispatcher's socket.
    const auto refusesControls = [&](const char* when) {
        for (const std::uint32_t control : {SERVICE_CONTROL_INTERROGATE, 200u}) {
            SetLastError(0);
            EXPECT_FALSE(ControlService(m_svc.Get(), control, &status)) << when;
            EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL) << when;
            EXPECT_EQ(SendServiceControl(Folder(), control, 10000),
                      ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
                << when;
        }
        EXPECT_EQ(g_lastControl, 0u) << when;
    };
    const bool bStarting = inState(SERVICE_START_PENDING);
    EXPECT_TRUE(bStarting);
    if (bStarting) {
        refusesControls("start pending");
    }
    g_goRunning.Set();
    const bool bRunning = inState(SERVICE_RUNNING);
    EXPECT_TRUE(bRunning);
    if (bRunning) {
        EXPECT_TRUE(ControlService(m_svc.Get(), SERVICE_CONTROL_INTERROGATE, &status));
        EXPECT_EQ(g_lastControl, SERVICE_CONTROL_INTERROGATE);
        EXPECT_TRUE(ControlService(m_svc.Get(), 200, &status));  // user-defined control
        EXPECT_EQ(g_lastControl, 200u);
        // The service stays stop-pending until the test lets it go on.
        EXPECT_TRUE(ControlService(m_svc.Get(), SERVICE_CONTROL_STOP, &status));
        EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
        g_lastControl = 0;
        refusesControls("stop pending");
    } else {
        g_stopAsked.Set();
    }
    g_goStopped.Set();
    EXPECT_TRUE(WaitUntil([&] { return result != -1; }));
    dispatcher.Join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(g_mainCalls, 1);
    EXPECT_EQ(g_handlerThread, dispatcherThread);
    ASSERT_TRUE(QueryServiceStatus(m_svc.Get(), &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    // The status handle died with its dispatcher.
    const SERVICE_STATUS st = StatusOf(SERVICE_RUNNING);
    EXPECT_FALSE(SetServiceStatus(g_hStatus, &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A ServiceMain that cannot register its handler returns, and the dispatcher with it.
TEST_F(ServiceDispatcherTest, ReturnsWhenServiceMainReturnsWithoutAHandler) {
    ASSERT_TRUE(m_svc);
    setenv("PRESENDO_SERVICE", "InProc", 1);
    const SERVICE_TABLE_ENTRY table[] = {{"InProc", CountingMain}, {nullptr, nullptr}};
    EXPECT_EQ(StartServiceCtrlDispatcher(table), 1);
    EXPECT_EQ(g_mainCalls, 1);
    EXPECT_FALSE(Exists(Folder() + "/control"));
    // The process lives on, but the service it claimed reads stopped and starts again.
    CServiceStatusRecord record;
    ASSERT_TRUE(ServiceDb::ReadStatus(Folder(), record));
    EXPECT_EQ(record.m_status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(record.m_dwProcessId, 0u);
}

}  // namespace
