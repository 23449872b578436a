// A real service process through its life: start, reports, controls, shutdown, a crash, and
// deletion while it runs, with the fake service program of tests/platform/helpers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>

#include "helpers/ServiceTestSupport.h"
#include "platform/ServiceManager.h"

using namespace servicetest;

namespace {

// Fixture for the fake service program; Folder() is its folder in the private database, where the
// tests place marker files such as hold-start and the program writes fake.log, while Status()
// gives the manager's view of the service.
class ServiceLifecycleTest : public CFakeServiceTest {
protected:
    // Reads fake.log again on each call, so every check sees what the process has logged up to
    // that moment.
    std::vector<std::string> Log() const { return ReadLines(Folder() + "/fake.log"); }
    bool Logged(const std::string& line) const {
        const auto lines = Log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Both the state and the checkpoint must match. The default checkpoint of 0 means
    // SERVICE_RUNNING matches only a final report, while a call such as (SERVICE_START_PENDING, 1)
    // waits for a pending report with progress.
    bool WaitForState(std::uint32_t state, std::uint32_t checkPoint = 0) const {
        return WaitUntil([&] {
            const SERVICE_STATUS_PROCESS st = Status();
            return st.dwCurrentState == state && st.dwCheckPoint == checkPoint;
        });
    }
    // The ASSERTs here only return from this helper, so a failed start does not end the calling
    // test by itself.
    void StartAndWaitRunning() {
        ASSERT_TRUE(StartService(m_svc.Get(), 0, nullptr)) << GetLastError();
        ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    }
};

// A stop and a removal that come while the service starts: the stop is taken at once and
// carried out once the start-up is complete, the removal follows it, and no process is left.
TEST_F(ServiceLifecycleTest, AStopWhileStartingIsCarriedOutOnceTheStartIsComplete) {
    ASSERT_TRUE(m_svc);
    // hold-start keeps the fake service in start-pending until the file is removed.
    Touch(Folder() + "/hold-start");
    ASSERT_TRUE(StartService(m_svc.Get(), 0, nullptr)) << GetLastError();
    // Checkpoint 1 comes from the service's own report, so its process id is set by now.
    ASSERT_TRUE(WaitUntil([&] { return Status().dwCheckPoint == 1; }));
    const auto pid = static_cast<pid_t>(Status().dwProcessId);
    SERVICE_STATUS status;
    ASSERT_TRUE(ControlService(m_svc.Get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
    // The stop is taken, yet the reported state is still start-pending.
    EXPECT_EQ(status.dwCurrentState, SERVICE_START_PENDING);
    ASSERT_TRUE(DeleteService(m_svc.Get()));
    // control=1 is SERVICE_CONTROL_STOP; it must not reach the handler before the start is
    // complete.
    EXPECT_FALSE(Logged("control=1 main=1")) << "handed to the handler while starting";
    EXPECT_TRUE(Exists(Folder())) << "removed while its process runs";

    // Releasing the start lets the held stop run, then the deferred removal of the folder; the
    // process must exit as well.
    std::filesystem::remove(Folder() + "/hold-start");
    EXPECT_TRUE(WaitUntil([&] { return !Exists(Folder()); }, 30)) << "the removal did not follow";
    EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }, 30)) << "the service runs on";
}

TEST_F(ServiceLifecycleTest, StartReportsControlsAndStop) {
    ASSERT_TRUE(m_svc);
    Touch(Folder() + "/hold-start");
    ASSERT_TRUE(StartService(m_svc.Get(), 0, nullptr)) << GetLastError();
    // Start-pending at once: the manager's own record, then the service's first report.
    EXPECT_EQ(Status().dwCurrentState, SERVICE_START_PENDING);
    // Checkpoint 1 tells the service's first report apart from the manager's own start-pending
    // record.
    ASSERT_TRUE(WaitForState(SERVICE_START_PENDING, 1));
    SERVICE_STATUS_PROCESS st = Status();
    EXPECT_EQ(st.dwControlsAccepted, 0u);
    EXPECT_EQ(st.dwWaitHint, 5000u);
    EXPECT_NE(st.dwProcessId, 0u);

    SERVICE_STATUS status;
    // A second start fails while the first one is still pending.
    EXPECT_FALSE(StartService(m_svc.Get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    // Interrogate is refused while start-pending, but the status is still filled in.
    EXPECT_FALSE(ControlService(m_svc.Get(), SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_EQ(status.dwCurrentState, SERVICE_START_PENDING);

    std::filesystem::remove(Folder() + "/hold-start");
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    st = Status();
    // The running report accepts stop and shutdown, so SIGTERM can become a shutdown control
    // later.
    EXPECT_EQ(st.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);

    // Interrogate: the handler re-reports running with checkpoint 0 before ControlService
    // returns, on the dispatcher's thread.
    ASSERT_TRUE(ControlService(m_svc.Get(), SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(status.dwCheckPoint, 0u);
    EXPECT_TRUE(Logged("control=4 main=1"));

    // What the detached process saw of its start.
    EXPECT_TRUE(Logged("service=FakeSvc"));
    // A session of its own (led by the intermediate process of the double fork, so the service
    // can never gain a controlling terminal).
    EXPECT_FALSE(Logged("sid=" + std::to_string(getsid(0))));
    // The session is not led by the service's own process either, so the service is no session
    // leader.
    EXPECT_FALSE(Logged("sid=" + std::to_string(st.dwProcessId)));
    const std::vector<std::string> log = Log();
    // Exactly one sid line is expected, so each check above looked at the only one.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.rfind("sid=", 0) == 0; }),
              1);
    // Only the three standard descriptors are open, and stdin is /dev/null.
    EXPECT_TRUE(Logged("fds=0,1,2"));
    EXPECT_TRUE(Logged("stdin=/dev/null"));
    // argv entries are joined with '|'; with no start arguments only the service name is passed.
    EXPECT_TRUE(Logged("argv=FakeSvc"));
    struct stat sock {};
    ASSERT_EQ(lstat((Folder() + "/control").c_str(), &sock), 0);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    EXPECT_EQ(sock.st_mode & 0777, 0600u);  // the folder is 0755: only its owner may stop

    // hold-stop keeps the service stop-pending, so a second stop can be tried while it waits.
    Touch(Folder() + "/hold-stop");
    ASSERT_TRUE(ControlService(m_svc.Get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
    // ControlService returns the stop-pending report the handler made before the call returned:
    // checkpoint 1 and a 3000 ms hint.
    EXPECT_EQ(status.dwCheckPoint, 1u);
    EXPECT_EQ(status.dwWaitHint, 3000u);
    // A stop while stop-pending is refused.
    EXPECT_FALSE(ControlService(m_svc.Get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    std::filesystem::remove(Folder() + "/hold-stop");
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    // The process id is cleared once the state is stopped.
    EXPECT_EQ(Status().dwProcessId, 0u);
    // This is waited for, since the line can be logged after the manager already reads stopped.
    EXPECT_TRUE(WaitUntil([&] { return Logged("dispatcher=1"); }));
    EXPECT_TRUE(Logged("control=1 main=1"));
    EXPECT_TRUE(WaitUntil([&] { return !Exists(Folder() + "/control"); }));

    // Once stopped, a stop fails with ERROR_SERVICE_NOT_ACTIVE, and status still reads stopped.
    EXPECT_FALSE(ControlService(m_svc.Get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ServiceLifecycleTest, StartArgumentsReachServiceMainAfterTheName) {
    const char* const args[] = {"first", "second word"};
    ASSERT_TRUE(StartService(m_svc.Get(), 2, args)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    // Start arguments follow the name; "second word" keeps its space as one argument.
    EXPECT_TRUE(Logged("argv=FakeSvc|first|second word"));
    // No start-args file is left in the folder once the service runs.
    EXPECT_FALSE(Exists(Folder() + "/start-args"));
    SERVICE_STATUS status;
    ASSERT_TRUE(ControlService(m_svc.Get(), SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
}

// Both with every thread blocking SIGTERM and with a thread that was started before the
// dispatcher and so does not block it.
TEST_F(ServiceLifecycleTest, SigtermIsTheShutdownControl) {
    // Both cases run in one test; fake.log is removed first so each pass checks only its own
    // lines.
    for (const bool bEarlyThread : {false, true}) {
        SCOPED_TRACE(bEarlyThread ? "early thread" : "no early thread");
        std::filesystem::remove(Folder() + "/fake.log");
        if (bEarlyThread) {
            Touch(Folder() + "/early-thread");
        }
        StartAndWaitRunning();
        const pid_t pid = static_cast<pid_t>(Status().dwProcessId);
        // control=5 is SERVICE_CONTROL_SHUTDOWN; the SIGTERM is expected to arrive as that
        // control.
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
        EXPECT_TRUE(WaitUntil([&] { return Logged("dispatcher=1"); }));
        EXPECT_TRUE(Logged("control=5 main=1"));
    }
}

// A SIGTERM while the service does not accept shutdown waits until it does.
TEST_F(ServiceLifecycleTest, SigtermDuringStartIsHeldUntilShutdownIsAccepted) {
    Touch(Folder() + "/hold-start");
    ASSERT_TRUE(StartService(m_svc.Get(), 0, nullptr));
    ASSERT_TRUE(WaitForState(SERVICE_START_PENDING, 1));
    ASSERT_EQ(kill(static_cast<pid_t>(Status().dwProcessId), SIGTERM), 0);
    // The 100 ms pause only shows the signal was not acted on within that window.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Status().dwCurrentState, SERVICE_START_PENDING);
    EXPECT_FALSE(Logged("control=5 main=1"));
    std::filesystem::remove(Folder() + "/hold-start");
    // Once the start is complete, the held SIGTERM is delivered as the shutdown control and the
    // service stops.
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    EXPECT_TRUE(WaitUntil([&] { return Logged("control=5 main=1"); }));
}

TEST_F(ServiceLifecycleTest, AKilledServiceReadsAsStoppedAndStartsAgain) {
    StartAndWaitRunning();
    const pid_t pid = static_cast<pid_t>(Status().dwProcessId);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // SIGKILL gives the service no chance to report, so the stopped state must come from the
    // manager noticing the dead process.
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    // The status file itself reads stopped soon: the process's watcher rewrites it.
    EXPECT_TRUE(WaitUntil([&] {
        // CurrentState=1 is the value of SERVICE_STOPPED as written in the status file.
        return ReadFileText(Folder() + "/status").find("CurrentState=1\n") != std::string::npos;
    }));
    SERVICE_STATUS status;
    EXPECT_FALSE(ControlService(m_svc.Get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    StartAndWaitRunning();
    // The new start runs a new process, not the killed one.
    EXPECT_NE(static_cast<pid_t>(Status().dwProcessId), pid);
    ASSERT_TRUE(ControlService(m_svc.Get(), SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
}

TEST_F(ServiceLifecycleTest, DeleteWhileRunningIsDeferredUntilTheStop) {
    StartAndWaitRunning();
    ASSERT_TRUE(DeleteService(m_svc.Get()));
    // While the process runs, the config stays and a deleted marker is added.
    EXPECT_TRUE(Exists(Folder() + "/config"));
    EXPECT_TRUE(Exists(Folder() + "/deleted"));
    // A second handle shows the mark holds for every handle: a second delete, a create under the
    // same name and a config change all fail.
    CServiceHandle again(OpenService(m_scm.Get(), "FakeSvc", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(again);
    EXPECT_FALSE(DeleteService(again.Get()));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(
        CreateService(m_scm.Get(), "FakeSvc", "x", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true"),
        nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_FALSE(
        ChangeServiceConfig(again.Get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

    SERVICE_STATUS status;
    ASSERT_TRUE(ControlService(m_svc.Get(), SERVICE_CONTROL_STOP, &status));
    // The stop carries out the deferred deletion, and the name is then unknown.
    EXPECT_TRUE(WaitUntil([&] { return !Exists(Folder()); }));
    EXPECT_EQ(OpenService(m_scm.Get(), "FakeSvc", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// A service that was killed while marked for deletion is removed by the next manager that
// looks at it.
TEST_F(ServiceLifecycleTest, AKilledServiceMarkedForDeletionIsRemovedOnNextOpen) {
    StartAndWaitRunning();
    ASSERT_TRUE(DeleteService(m_svc.Get()));
    ASSERT_EQ(kill(static_cast<pid_t>(Status().dwProcessId), SIGKILL), 0);
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    // The service was killed, so no stop ran the deletion; this OpenService finds it stopped and
    // marked, and removes it.
    EXPECT_EQ(OpenService(m_scm.Get(), "FakeSvc", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_FALSE(Exists(Folder()));
}

TEST_F(ServiceLifecycleTest, RunByHandTheDispatcherRefusesAtOnce) {
    const auto databaseBefore = ReadFileText(Folder() + "/status");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Without PRESENDO_SERVICE the program counts as run by hand.
        unsetenv("PRESENDO_SERVICE");
        execl(kFakeServiceProgram, kFakeServiceProgram, static_cast<char*>(nullptr));
        // Reached only if execl fails; 126 keeps that case apart from the exit code 3 the test
        // expects.
        _exit(126);
    }
    int status = 0;
    // WNOHANG polls, so a child that hangs fails the wait instead of blocking the test.
    ASSERT_TRUE(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // The refusal leaves the status file unchanged and writes no log.
    EXPECT_EQ(ReadFileText(Folder() + "/status"), databaseBefore);
    EXPECT_FALSE(Exists(Folder() + "/fake.log"));
}

}  // namespace
