// The server as a service: ServiceMain, the control handler, status reports, the stop event,
// the event-log entry, and installing and removing the service.
#include "server/process/ServiceHost.h"

#include <netinet/in.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "core/WireFormat.h"
#include "platform/BootUnit.h"
#include "platform/EventLog.h"
#include "platform/ListeningPort.h"
#include "platform/ProgramInfo.h"
#include "platform/ServiceBoot.h"
#include "server/process/RunServer.h"
#include "server/process/ServerGlobals.h"
#include "server/process/ServiceNames.h"

SERVICE_STATUS_HANDLE g_hServiceStatus = nullptr;
std::unique_ptr<CEvent> g_hServiceStop;
std::atomic<std::uint32_t> g_dwServiceState{SERVICE_STOPPED};
std::thread g_hRunThread;

namespace {

constexpr std::uint32_t kStartWaitHintMs = 5000;
constexpr std::uint32_t kStopWaitHintMs = 3000;
// The service-specific exit code of a stop for an error.
constexpr std::uint32_t kFailedStartExitCode = 1;
// How long Install waits for a started service to leave its start: the tables load before
// the command port opens.
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStartPoll = std::chrono::milliseconds(50);

void WriteLine(std::FILE* stream, const char* text) {
    std::fputs(text, stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Joins the run thread (RunServer returns right after its stopped report) and drops the stop
// event, on every way out of ServiceMain once the event exists.
class CServiceMainCleanup {
public:
    ~CServiceMainCleanup() {
        if (g_hRunThread.joinable()) {
            g_hRunThread.join();
        }
        g_hServiceStop.reset();
    }
};

// The automatic start is carried out by the host's init system: on a systemd host the boot unit
// starts the automatic services and gives them the shutdown control. The result of enabling it.
BootUnitResult EnableStartAtBoot() {
    const std::string program = GetProgramPath();
    return InstallBootUnit(program.substr(0, program.rfind('/')));
}

void ReportStartAtBoot(BootUnitResult result) {
    switch (result) {
        case BootUnitResult::Done:
            WriteLine(stdout,
                      "The Presendo services unit is enabled: the service starts with "
                      "the machine.");
            break;
        case BootUnitResult::NoSystemd:
            WriteLine(stdout,
                      "This host does not run systemd: the service is not started "
                      "when the machine starts.");
            break;
        case BootUnitResult::NotAllowed:
            WriteLine(stdout,
                      "The service is not started when the machine starts: only root "
                      "enables that, for the machine's service database.");
            break;
        case BootUnitResult::Failed:
            WriteLine(stderr, "Failed to enable the Presendo services unit.");
            break;
    }
}

// Waits (bounded) until a started service has left its start; true when it runs. A service
// whose command port could not be opened stops instead of running.
bool WaitRunning(SC_HANDLE service) {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    SERVICE_STATUS status{};
    while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_START_PENDING &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kStartPoll);
    }
    return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
}

// Whether the running service's process holds the status port: another process that took the
// port first would be the one a monitor talks to.
bool ServiceHoldsStatusPort(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    return QueryServiceStatusEx(service, &status) &&
           ProcessListensOn(static_cast<pid_t>(status.dwProcessId), INADDR_LOOPBACK, STATUS_PORT);
}

int InstallWithManager(SC_HANDLE scm) {
    const std::string command = "\"" + GetProgramPath() + "\"";
    WriteLine(stdout, "Installing the Presendo Server service...");
    CServiceHandle service(CreateService(scm, g_strServiceName.c_str(), g_strDisplayName.c_str(),
                                         SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                         SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                         nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
        WriteLine(stderr, "Failed to install the Presendo Server service.");
        return 0;
    }
    // With the boot unit the service starts in it, as at a boot; else it is started here.
    const BootUnitResult boot = EnableStartAtBoot();
    const bool bRunning =
        (boot == BootUnitResult::Done || StartService(service.Get(), 0, nullptr)) &&
        WaitRunning(service.Get());
    WriteLine(stdout, "Presendo Server service successfully installed.");
    ReportStartAtBoot(boot);
    if (!bRunning) {
        WriteLine(stderr, "The Presendo Server service did not start.");
    } else if (!ServiceHoldsStatusPort(service.Get())) {
        WriteLine(stderr,
                  "The Presendo Server service could not open its status port: another "
                  "process holds it. The service tries it again.");
    }
    return 1;
}

int UninstallWithManager(SC_HANDLE scm) {
    CServiceHandle service(OpenService(scm, g_strServiceName.c_str(), SERVICE_ALL_ACCESS));
    if (!service) {
        WriteLine(stderr, "Failed to open the Presendo Server service.");
        return 0;
    }
    SERVICE_STATUS status;
    ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);  // not looked at, not waited for
    WriteLine(stdout, "Removing the Presendo Server service...");
    if (!DeleteService(service.Get())) {
        WriteLine(stderr, "Failed to remove the Presendo Server service.");
        return 0;
    }
    WriteLine(stdout, "Presendo Server service successfully removed.");
    if (!AnyServiceRegistered() && RemoveBootUnit() == BootUnitResult::Done) {
        WriteLine(stdout, "The Presendo services unit is disabled.");
    }
    return 1;
}

CServiceHandle OpenManagerOrReport() {
    CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!scm) {
        WriteLine(stderr, "Failed to open the Windows Service Control Manager.");
    }
    return scm;
}

// Reports the service stopped and wakes ServiceMain.
void SetServiceStopped() {
    g_bRunning.store(false);
    if (g_hServiceStop) {
        g_hServiceStop->Set();
    }
    g_dwServiceState.store(SERVICE_STOPPED);
    ReportServiceStatus(SERVICE_STOPPED, 0, 0, 0, 0);  // a failed report is not repeated
}

// The same for a start that failed: the stop is reported with an error, and `reason` is what
// the service manager's entry about it says.
void SetServiceFailed(const std::string& reason) {
    g_bRunning.store(false);
    if (g_hServiceStop) {
        g_hServiceStop->Set();
    }
    g_dwServiceState.store(SERVICE_STOPPED);
    ReportServiceEndForError(reason);
}

// What the service manager learns of the run: running once the server serves, stopped (with
// an error for a failed start) when it ends, and an event-log entry for a command port that
// could not be opened.
void ReportRunState(ServerRunState state, const std::string& reason) {
    switch (state) {
        case ServerRunState::StartFailed:
            SetServiceFailed(reason);
            break;
        case ServerRunState::Serving:
            g_dwServiceState.store(SERVICE_RUNNING);
            ReportServiceStatus(SERVICE_RUNNING, 0, 0, 0, 0);  // a failed report clears g_bRunning
            break;
        case ServerRunState::PortFailed:
            LogServiceEvent(EVENTLOG_ERROR_TYPE, SERVICE_PORT_EVENT_ID,
                            "Presendo Server: Command Port Could Not Be Opened");
            break;
        case ServerRunState::Stopped:
            SetServiceStopped();  // nothing of the server runs after this report
            break;
    }
}

}  // namespace

int ReportServiceStatus(std::uint32_t dwState, std::uint32_t dwExitCode,
                        std::uint32_t dwServiceExitCode, std::uint32_t dwCheckPoint,
                        std::uint32_t dwWaitHint) {
    SERVICE_STATUS status;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = dwState;
    status.dwControlsAccepted =
        dwState == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    status.dwWin32ExitCode = dwExitCode;
    status.dwServiceSpecificExitCode = dwServiceExitCode;
    status.dwCheckPoint = dwCheckPoint;
    status.dwWaitHint = dwWaitHint;
    if (!SetServiceStatus(g_hServiceStatus, &status)) {
        g_bRunning.store(false);
        return 0;
    }
    return 1;
}

void ReportServiceEndForError(const std::string& reason) {
    if (g_bConsole.load() != 0 || g_hServiceStatus == nullptr) {
        return;
    }
    SetServiceStopReason(g_hServiceStatus, reason.c_str());
    ReportServiceStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, kFailedStartExitCode, 0, 0);
}

int StartServerThread() {
    try {
        g_hRunThread = std::thread([] { RunServer(ReportRunState); });
    } catch (const std::system_error&) {
        return 0;
    }
    return 1;
}

void ServiceMain(std::uint32_t /*argc*/, char** /*argv*/) {
    g_hServiceStatus = RegisterServiceCtrlHandler(g_strServiceName.c_str(), ServiceCtrlHandler);
    if (g_hServiceStatus == nullptr) {
        return;  // nothing can be reported
    }
    if (!ReportServiceStatus(SERVICE_START_PENDING, 0, 0, 1, kStartWaitHintMs)) {
        SetServiceStopped();
        return;
    }
    const CServiceMainCleanup cleanup;
    g_hServiceStop = std::make_unique<CEvent>(true, false);
    if (!ReportServiceStatus(SERVICE_START_PENDING, 0, 0, 2, kStartWaitHintMs)) {
        SetServiceStopped();
        return;
    }
    // The run reports the service running once its command port listens, or stopped.
    g_bRunning.store(true);
    g_dwServiceState.store(SERVICE_START_PENDING);
    if (!StartServerThread()) {
        SetServiceStopped();
        return;
    }
    g_hServiceStop->Wait(INFINITE_WAIT);
}

void ServiceCtrlHandler(std::uint32_t control) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        LogServiceEvent(EVENTLOG_INFORMATION_TYPE, SERVICE_STOP_EVENT_ID, g_strDisplayName.c_str());
        g_dwServiceState.store(SERVICE_STOP_PENDING);
        ReportServiceStatus(SERVICE_STOP_PENDING, 0, 0, 1, kStopWaitHintMs);
        g_bRunning.store(false);
        return;  // the run reports the service stopped once its workers have ended
    }
    ReportServiceStatus(g_dwServiceState.load(), 0, 0, 0, 0);
}

void LogServiceEvent(std::uint16_t type, std::uint32_t eventId, const char* text) {
    if (g_bConsole.load() != 0) {
        return;
    }
    const EVENT_SOURCE_HANDLE source = RegisterEventSource(nullptr, g_strServiceName.c_str());
    if (source == nullptr) {
        return;
    }
    // The entry's user is the account the process runs under, or none when it has no name.
    const std::string account = GetAccountName();
    const char* strings[] = {text};
    ReportEvent(source, type, 0, eventId, account.empty() ? nullptr : account.c_str(), 1, strings,
                0, nullptr);
    DeregisterEventSource(source);
}

int RunServiceDispatcher() {
    const SERVICE_TABLE_ENTRY table[] = {{g_strServiceName.c_str(), ServiceMain},
                                         {nullptr, nullptr}};
    return StartServiceCtrlDispatcher(table);
}

void RunServiceCommand(const char* pszWord) {
    const CServiceHandle scm = OpenManagerOrReport();
    if (!scm) {
        return;
    }
    if (strcasecmp(pszWord, "Install") == 0) {
        InstallWithManager(scm.Get());
    } else if (strcasecmp(pszWord, "Uninstall") == 0) {
        UninstallWithManager(scm.Get());
    }
}

int InstallService() {
    const CServiceHandle scm = OpenManagerOrReport();
    return scm ? InstallWithManager(scm.Get()) : 0;
}

int UninstallService() {
    const CServiceHandle scm = OpenManagerOrReport();
    return scm ? UninstallWithManager(scm.Get()) : 0;
}
