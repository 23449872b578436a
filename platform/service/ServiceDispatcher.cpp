// The service process side of the service layer: the dispatcher that runs ServiceMain and
// hands controls to the control handler on the main thread, and the status reports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/EventLog.h"
#include "platform/FdIo.h"
#include "platform/Mutex.h"
#include "platform/ServiceManager.h"
#include "platform/UniqueFd.h"
#include "platform/service/ControlChannel.h"
#include "platform/service/ControlRule.h"
#include "platform/service/ServiceDatabase.h"
#include "platform/service/ServiceEvents.h"

namespace {

// The start arguments are a few short lines; a file beyond this is read no further.
constexpr size_t kMaxStartArgsSize = 64 * 1024;

// The one service a process runs.
struct CDispatcherState {
    CMutex m_mutex;
    bool m_bActive GUARDED_BY(m_mutex) = false;
    // the status handle of the current dispatcher
    std::uintptr_t m_generation GUARDED_BY(m_mutex) = 0;
    std::string m_strName GUARDED_BY(m_mutex);  // the service's folder name
    std::string m_strFolder GUARDED_BY(m_mutex);
    LPHANDLER_FUNCTION m_pHandler GUARDED_BY(m_mutex) = nullptr;
    SERVICE_STATUS m_lastStatus GUARDED_BY(m_mutex) = {};
    bool m_bStoppedReported GUARDED_BY(m_mutex) = false;
    // for the entry of a stopped report with an error
    std::string m_strStopReason GUARDED_BY(m_mutex);
    bool m_bMainReturned GUARDED_BY(m_mutex) = false;
    std::uint64_t m_qwStartTime GUARDED_BY(m_mutex) = 0;
    int m_wakeFd GUARDED_BY(m_mutex) = -1;  // eventfd: the main thread looks at the state again
};

// SIGTERM reaches the dispatcher two ways. The dispatcher's thread and every thread it starts
// block it, and a signalfd reads it while only those threads exist. Threads that the process
// started earlier (a library's background threads made by global constructors) do not block
// it, so the kernel may deliver it to one of them instead: for that case a handler notes it
// and wakes the dispatcher. Both are async-signal-safe: an atomic store and a write().
std::atomic<bool> s_bTermPending{false};
std::atomic<int> s_termWakeFd{-1};

void OnSigterm(int) {
    const int savedErrno = errno;
    s_bTermPending.store(true);
    const int fd = s_termWakeFd.load();
    if (fd >= 0) {
        const std::uint64_t one = 1;
        (void)!write(fd, &one, sizeof(one));
    }
    errno = savedErrno;
}

CDispatcherState& State() {
    static CDispatcherState state;
    return state;
}

void Wake(const CDispatcherState& state) REQUIRES(state.m_mutex) {
    const std::uint64_t one = 1;
    if (state.m_wakeFd >= 0) {
        (void)!write(state.m_wakeFd, &one, sizeof(one));
    }
}

// The start arguments the manager left for this start (the file is consumed).
std::vector<std::string> TakeStartArgs(const std::string& strFolder) {
    std::vector<std::string> args;
    const std::string strPath = strFolder + "/start-args";
    // Only whole lines count, so arguments beyond the cap are dropped, never cut.
    std::string content;
    if (ReadSmallFile(strPath, kMaxStartArgsSize, content) == CappedRead::Failed) {
        return args;
    }
    unlink(strPath.c_str());
    size_t pos = 0;
    while (pos < content.size()) {
        const size_t end = content.find('\n', pos);
        if (end == std::string::npos) {
            break;
        }
        args.push_back(content.substr(pos, end - pos));
        pos = end + 1;
    }
    return args;
}

// The handler to call for `control`, or null when it may not be called now.
LPHANDLER_FUNCTION HandlerFor(std::uint32_t control) {
    CDispatcherState& state = State();
    const CMutexLock lock(state.m_mutex);
    if (state.m_pHandler == nullptr ||
        AdmitControl(state.m_lastStatus, control) != ControlAdmission::kDeliver) {
        return nullptr;
    }
    return state.m_pHandler;
}

// What the service's last status makes of `control` now.
ControlAdmission AdmissionNow(std::uint32_t control) {
    CDispatcherState& state = State();
    const CMutexLock lock(state.m_mutex);
    return AdmitControl(state.m_lastStatus, control);
}

// The entry of a stopped report with an error: the reason the service gave, else its codes.
void ReportErrorStop(const std::string& strName, const std::string& strFolder,
                     const SERVICE_STATUS& status, bool bWasStarting, std::string strReason) {
    if (strReason.empty()) {
        strReason = "error " + std::to_string(status.dwWin32ExitCode);
        if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
            strReason += ", service error " + std::to_string(status.dwServiceSpecificExitCode);
        }
    }
    CServiceConfig config;
    const std::string strDisplay =
        ServiceDb::ReadConfig(strFolder, config) && !config.m_strDisplayName.empty()
            ? config.m_strDisplayName
            : strName;
    ReportServiceManagerEvent(
        strName, bWasStarting ? SERVICE_START_FAILED_EVENT_ID : SERVICE_ERROR_STOP_EVENT_ID,
        bWasStarting ? StartFailedText(strDisplay, strReason)
                     : ErrorStopText(strDisplay, strReason),
        GetAccountName());
}

void RunControlLoop(CControlListener& listener, int signalFd, int wakeFd) {
    CDispatcherState& state = State();
    bool bShutdownPending = false;
    bool bStopPending = false;  // a stop that came while the service was starting
    for (;;) {
        {
            const CMutexLock lock(state.m_mutex);
            if (state.m_bMainReturned &&
                (state.m_bStoppedReported || state.m_pHandler == nullptr)) {
                return;
            }
        }
        if (bShutdownPending) {
            if (const LPHANDLER_FUNCTION handler = HandlerFor(SERVICE_CONTROL_SHUTDOWN)) {
                bShutdownPending = false;
                handler(SERVICE_CONTROL_SHUTDOWN);
                continue;
            }
        }
        if (bStopPending) {
            if (const LPHANDLER_FUNCTION handler = HandlerFor(SERVICE_CONTROL_STOP)) {
                bStopPending = false;
                handler(SERVICE_CONTROL_STOP);
                continue;
            }
        }
        pollfd fds[3] = {{listener.Fd(), POLLIN, 0}, {signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            continue;  // EINTR
        }
        if (fds[2].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!read(wakeFd, &count, sizeof(count));
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            while (read(signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
                bShutdownPending = true;  // SIGTERM: the host shuts down
            }
        }
        if (s_bTermPending.exchange(false)) {
            bShutdownPending = true;
        }
        if (fds[0].revents & POLLIN) {
            CControlListener::CRequest request;
            while (listener.Receive(request)) {
                // A stop while the service starts is carried out once its start-up is
                // complete, as the shutdown is.
                if (request.m_dwControl == SERVICE_CONTROL_STOP &&
                    AdmissionNow(SERVICE_CONTROL_STOP) == ControlAdmission::kHold) {
                    bStopPending = true;
                    listener.Reply(request, ERROR_SUCCESS);
                    continue;
                }
                // Shutdown only ever comes as SIGTERM.
                const LPHANDLER_FUNCTION handler = request.m_dwControl == SERVICE_CONTROL_SHUTDOWN
                                                       ? nullptr
                                                       : HandlerFor(request.m_dwControl);
                if (handler == nullptr) {
                    listener.Reply(request, ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
                    continue;
                }
                handler(request.m_dwControl);
                listener.Reply(request, ERROR_SUCCESS);
            }
        }
    }
}

// Makes this process the service's one process: refused while the recorded service process is
// another that lives (a second copy would take over the status and the control socket of the
// running one). Under the folder lock the process is recorded start-pending, unless the
// manager recorded it so already, and its control socket opened, so that of two copies
// started together only one is admitted.
bool ClaimService(const std::string& strFolder, std::uint64_t qwStartTime,
                  CControlListener& listener) {
    const ServiceDb::CFolderLock lock(strFolder);
    if (!lock.IsLocked()) {
        return false;
    }
    const auto dwSelf = static_cast<std::uint32_t>(getpid());
    const CServiceStatusRecord current = ServiceDb::CurrentStatus(strFolder);
    const bool bRecorded = current.m_status.dwCurrentState != SERVICE_STOPPED;
    if (bRecorded && current.m_dwProcessId != dwSelf) {
        return false;
    }
    if (!bRecorded) {
        CServiceStatusRecord record;
        record.m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        record.m_status.dwCurrentState = SERVICE_START_PENDING;
        record.m_dwProcessId = dwSelf;
        record.m_qwProcessStartTime = qwStartTime;
        if (!ServiceDb::WriteStatus(strFolder, record)) {
            return false;
        }
    }
    return listener.Open(strFolder);
}

// A service that ends without reporting stopped leaves no record of this process behind: the
// process lives on after the dispatcher has returned.
void ReleaseClaim(const std::string& strFolder) {
    const ServiceDb::CFolderLock lock(strFolder);
    CServiceStatusRecord record;
    if (lock.IsLocked() && ServiceDb::ReadStatus(strFolder, record) &&
        record.m_dwProcessId == static_cast<std::uint32_t>(getpid())) {
        CServiceStatusRecord stopped;
        stopped.m_status.dwServiceType = record.m_status.dwServiceType;
        stopped.m_status.dwCurrentState = SERVICE_STOPPED;
        ServiceDb::WriteStatus(strFolder, stopped);
    }
}

}  // namespace

int StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
    const char* pszService = std::getenv("PRESENDO_SERVICE");
    const SERVICE_TABLE_ENTRY* entry = nullptr;
    for (const SERVICE_TABLE_ENTRY* e = table; e != nullptr && e->lpServiceName != nullptr; ++e) {
        if (pszService != nullptr && e->lpServiceProc != nullptr &&
            strcasecmp(e->lpServiceName, pszService) == 0) {
            entry = e;
            break;
        }
    }
    const std::string strName = entry != nullptr && ServiceDb::IsValidServiceName(pszService)
                                    ? ServiceDb::FindService(pszService)
                                    : std::string();
    if (strName.empty()) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return 0;
    }
    CDispatcherState& state = State();
    {
        const CMutexLock lock(state.m_mutex);
        if (state.m_bActive) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return 0;
        }
    }

    // SIGTERM: see OnSigterm. The threads that ServiceMain starts inherit the mask of the one
    // created below.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t oldMask;
    pthread_sigmask(SIG_BLOCK, &term, &oldMask);
    const CUniqueFd signalFd(signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK));
    const CUniqueFd wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const std::string strFolder = ServiceDb::ServiceFolder(strName);
    CControlListener listener;
    std::uint64_t qwStartTime = 0;
    ServiceDb::GetProcessStartTime(static_cast<std::uint32_t>(getpid()), qwStartTime);
    if (signalFd.Get() < 0 || wakeFd.Get() < 0 || !ClaimService(strFolder, qwStartTime, listener)) {
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return 0;
    }
    struct sigaction onTerm {};
    onTerm.sa_handler = OnSigterm;
    sigemptyset(&onTerm.sa_mask);
    onTerm.sa_flags = SA_RESTART;
    struct sigaction oldTerm {};
    s_bTermPending.store(false);
    s_termWakeFd.store(wakeFd.Get());
    sigaction(SIGTERM, &onTerm, &oldTerm);
    {
        const CMutexLock lock(state.m_mutex);
        state.m_bActive = true;
        ++state.m_generation;
        state.m_strName = strName;
        state.m_strFolder = strFolder;
        state.m_pHandler = nullptr;
        state.m_lastStatus =
            SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
        state.m_bStoppedReported = false;
        state.m_strStopReason.clear();
        state.m_bMainReturned = false;
        state.m_qwStartTime = qwStartTime;
        state.m_wakeFd = wakeFd.Get();
    }

    // argv of ServiceMain: the service name, then the start arguments.
    std::vector<std::string> args = TakeStartArgs(strFolder);
    args.insert(args.begin(), strName);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const LPSERVICE_MAIN_FUNCTION serviceMain = entry->lpServiceProc;
    const auto argc = static_cast<std::uint32_t>(args.size());
    int result = 1;
    try {
        std::thread mainThread([&] {
            serviceMain(argc, argv.data());
            const CMutexLock lock(state.m_mutex);
            state.m_bMainReturned = true;
            Wake(state);
        });
        RunControlLoop(listener, signalFd.Get(), wakeFd.Get());
        mainThread.join();
    } catch (const std::system_error&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        result = 0;
    }
    bool bStoppedReported = false;
    {
        const CMutexLock lock(state.m_mutex);
        bStoppedReported = state.m_bStoppedReported;
        state.m_bActive = false;
        state.m_pHandler = nullptr;
        state.m_wakeFd = -1;
    }
    if (!bStoppedReported) {
        ReleaseClaim(strFolder);
    }
    ServiceDb::RemoveIfDeletedAndStopped(strFolder);
    // A SIGTERM that came after the stop is dropped, not delivered with the old mask.
    signalfd_siginfo info{};
    while (read(signalFd.Get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
    }
    sigaction(SIGTERM, &oldTerm, nullptr);
    s_termWakeFd.store(-1);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    return result;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name, LPHANDLER_FUNCTION handler) {
    CDispatcherState& state = State();
    const CMutexLock lock(state.m_mutex);
    if (!state.m_bActive || name == nullptr || handler == nullptr ||
        strcasecmp(name, state.m_strName.c_str()) != 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    state.m_pHandler = handler;
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(state.m_generation);
}

int SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    CDispatcherState& state = State();
    const CMutexLock lock(state.m_mutex);
    if (!state.m_bActive || state.m_pHandler == nullptr ||
        reinterpret_cast<std::uintptr_t>(handle) != state.m_generation) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (status == nullptr || status->dwCurrentState < SERVICE_STOPPED ||
        status->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    CServiceStatusRecord record;
    record.m_status = *status;
    if (status->dwCurrentState != SERVICE_STOPPED) {
        record.m_dwProcessId = static_cast<std::uint32_t>(getpid());
        record.m_qwProcessStartTime = state.m_qwStartTime;
    }
    if (!ServiceDb::WriteStatus(state.m_strFolder, record)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    const bool bWasStarting = state.m_lastStatus.dwCurrentState == SERVICE_START_PENDING;
    const bool bFirstStop = status->dwCurrentState == SERVICE_STOPPED && !state.m_bStoppedReported;
    state.m_lastStatus = *status;
    if (status->dwCurrentState == SERVICE_STOPPED) {
        state.m_bStoppedReported = true;
        if (bFirstStop && status->dwWin32ExitCode != 0) {
            ReportErrorStop(state.m_strName, state.m_strFolder, *status, bWasStarting,
                            state.m_strStopReason);
        }
        ServiceDb::RemoveIfDeletedAndStopped(state.m_strFolder);
    }
    Wake(state);
    return 1;
}

int SetServiceStopReason(SERVICE_STATUS_HANDLE handle, const char* reason) {
    CDispatcherState& state = State();
    const CMutexLock lock(state.m_mutex);
    if (!state.m_bActive || reinterpret_cast<std::uintptr_t>(handle) != state.m_generation) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    state.m_strStopReason.clear();
    for (const char* p = reason; p != nullptr && *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        state.m_strStopReason += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
    }
    return 1;
}
