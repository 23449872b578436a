// The service manager: a machine-wide database of services, the functions that register, start,
// stop, query and reconfigure them, and the dispatcher a service process enters, in the shape of
// the Windows service functions the programs were written against.
//
// Layout on disk (see platform/service/ServiceDatabase.h for the file formats)
//
//   <system dir>/services/                       the manager's database, 0755
//   <system dir>/services/<name>/config           the registration, rewritten atomically
//   <system dir>/services/<name>/status           the status the service last published
//   <system dir>/services/<name>/control          datagram socket of the running dispatcher
//   <system dir>/services/<name>/deleted          present when the service is marked for deletion
//   <system dir>/services/<name>/.lock            lock of a change (openable by its writers only)
//   <system dir>/services/.lock                   lock of the database (the same)
//
// Rights are the file permissions, checked with the caller's effective ids when a handle is
// opened: the read rights (connect, enumerate, query configuration, query status) need read and
// search access to the folder; every other right (create, start, stop, interrogate, change
// configuration, delete, ...) needs write access to it; deleting a service also needs write
// access to the database folder. A refused open fails with ERROR_ACCESS_DENIED.
//
// Every function returns a handle or 1 on success and null or 0 on failure; the reason is then
// GetLastError(). A call that needs the lock of a service's folder (or of the database) waits
// for it at most 3 s and then fails with ERROR_SERVICE_DATABASE_LOCKED, whoever holds it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/service/LastError.h"

// Service types.
constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;

// Start types. Only the automatic and on-demand starts are kept and reported; the host's init
// system starts the automatic ones when the machine starts (platform/ServiceBoot.h).
constexpr std::uint32_t SERVICE_AUTO_START = 2;
constexpr std::uint32_t SERVICE_DEMAND_START = 3;
constexpr std::uint32_t SERVICE_DISABLED = 4;

// Error control.
constexpr std::uint32_t SERVICE_ERROR_IGNORE = 0;
constexpr std::uint32_t SERVICE_ERROR_NORMAL = 1;
constexpr std::uint32_t SERVICE_ERROR_SEVERE = 2;
constexpr std::uint32_t SERVICE_ERROR_CRITICAL = 3;

// ChangeServiceConfig: keep this number as it is.
constexpr std::uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFF;

// States.
constexpr std::uint32_t SERVICE_STOPPED = 1;
constexpr std::uint32_t SERVICE_START_PENDING = 2;
constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
constexpr std::uint32_t SERVICE_RUNNING = 4;
constexpr std::uint32_t SERVICE_CONTINUE_PENDING = 5;
constexpr std::uint32_t SERVICE_PAUSE_PENDING = 6;
constexpr std::uint32_t SERVICE_PAUSED = 7;

// Controls accepted.
constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x01;
constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x02;
constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x04;

// Controls. SERVICE_CONTROL_SHUTDOWN is never sent through ControlService: a service process
// receives it when it gets SIGTERM (the host shuts down).
constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

// Access rights of the manager.
constexpr std::uint32_t SC_MANAGER_CONNECT = 0x0001;
constexpr std::uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr std::uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr std::uint32_t SC_MANAGER_LOCK = 0x0008;
constexpr std::uint32_t SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr std::uint32_t SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr std::uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;

// Access rights of a service.
constexpr std::uint32_t SERVICE_QUERY_CONFIG = 0x0001;
constexpr std::uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
constexpr std::uint32_t SERVICE_QUERY_STATUS = 0x0004;
constexpr std::uint32_t SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr std::uint32_t SERVICE_START = 0x0010;
constexpr std::uint32_t SERVICE_STOP = 0x0020;
constexpr std::uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr std::uint32_t SERVICE_INTERROGATE = 0x0080;
constexpr std::uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr std::uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Standard and generic rights.
constexpr std::uint32_t DELETE = 0x00010000;
constexpr std::uint32_t READ_CONTROL = 0x00020000;
constexpr std::uint32_t WRITE_DAC = 0x00040000;
constexpr std::uint32_t WRITE_OWNER = 0x00080000;
constexpr std::uint32_t GENERIC_ALL = 0x10000000;
constexpr std::uint32_t GENERIC_EXECUTE = 0x20000000;
constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
constexpr std::uint32_t GENERIC_READ = 0x80000000;

// Account recorded when a service is created without one.
inline constexpr const char* SERVICE_LOCAL_SYSTEM_ACCOUNT = "LocalSystem";

// A service's status, as it publishes it.
struct SERVICE_STATUS {
    std::uint32_t dwServiceType = 0;
    std::uint32_t dwCurrentState = 0;
    std::uint32_t dwControlsAccepted = 0;
    std::uint32_t dwWin32ExitCode = 0;
    std::uint32_t dwServiceSpecificExitCode = 0;
    std::uint32_t dwCheckPoint = 0;
    std::uint32_t dwWaitHint = 0;
};

// The status with the id of the service's process (0 when it is stopped); the status fields
// come first, in the same order.
struct SERVICE_STATUS_PROCESS : SERVICE_STATUS {
    std::uint32_t dwProcessId = 0;
    std::uint32_t dwServiceFlags = 0;
};

// The registration, as QueryServiceConfig returns it into the caller's buffer: the texts follow
// the structure in that buffer and the pointers point at them (empty texts for the parts this
// manager does not keep: load-order group and dependencies).
struct QUERY_SERVICE_CONFIG {
    std::uint32_t dwServiceType;
    std::uint32_t dwStartType;
    std::uint32_t dwErrorControl;
    char* lpBinaryPathName;
    char* lpLoadOrderGroup;
    std::uint32_t dwTagId;
    char* lpDependencies;
    char* lpServiceStartName;
    char* lpDisplayName;
};

// Opaque handles; a handle is valid from the call that returned it to CloseServiceHandle.
using SC_HANDLE = struct SC_HANDLE_TAG*;
using SERVICE_STATUS_HANDLE = struct SERVICE_STATUS_HANDLE_TAG*;

// The manager of the local machine: `machine` and `database` must be null or empty (the one
// active database). Creates the database folder when it is missing and the caller may.
SC_HANDLE OpenSCManager(const char* machine, const char* database, std::uint32_t access);

// Registers a service and opens it with `access`. The name (at most 255 bytes; no '/',
// '\\', control characters, "." or "..") is unique without regard to letter case:
// ERROR_SERVICE_EXISTS when it is taken (the existing service stays unchanged),
// ERROR_SERVICE_MARKED_FOR_DELETE when it is taken by a service waiting to be removed. The
// command `binaryPath` is the absolute program path, in double quotes or plain without blanks;
// it is started without a shell and without arguments. A null account records "LocalSystem";
// the password is never stored. Load-order group, tag and dependencies must be null/empty.
SC_HANDLE CreateService(SC_HANDLE scm, const char* name, const char* displayName,
                        std::uint32_t access, std::uint32_t serviceType, std::uint32_t startType,
                        std::uint32_t errorControl, const char* binaryPath,
                        const char* loadOrderGroup = nullptr, std::uint32_t* tagId = nullptr,
                        const char* dependencies = nullptr, const char* account = nullptr,
                        const char* password = nullptr);

// Opens a registered service (name found without regard to letter case).
SC_HANDLE OpenService(SC_HANDLE scm, const char* name, std::uint32_t access);

// Forgets a handle; 0 with ERROR_INVALID_HANDLE for one that is not open.
int CloseServiceHandle(SC_HANDLE handle);

// Starts the registered command as a detached process (own session, working folder '/',
// standard streams on /dev/null, no other descriptors) with PRESENDO_SERVICE=<name>; the status
// reads SERVICE_START_PENDING when this returns. The new process holds nothing of its caller
// (locks and pipes included) and ends without running the program when the caller dies or
// fails before it gave the go-ahead, so a start cut short reads stopped again. The arguments, if
// any, reach ServiceMain after the service name. Needs SERVICE_START. Fails with
// ERROR_SERVICE_ALREADY_RUNNING when the service's process lives, ERROR_SERVICE_DISABLED,
// ERROR_SERVICE_MARKED_FOR_DELETE, or ERROR_FILE_NOT_FOUND / ERROR_ACCESS_DENIED when the program
// cannot be run.
//
// The service's environment is not the caller's: it is PATH (a fixed system path), LANG=C,
// PRESENDO_SERVICE, PRESENDO_SYSTEM_DIR (this manager's system dir, so that the service finds
// its database) and, when the caller has it, PRESENDO_SYSLOG_SOCKET (see EventLog.h). Time zone
// and temporary folder are the machine's whoever starts it.
//
// The process's parent watches it: when it ends without having reported SERVICE_STOPPED, its
// status is recorded stopped (ERROR_PROCESS_ABORTED) at once and one error entry goes to the
// event log under the service's name, with its exit code or signal: "failed to start" while it
// was start-pending, else "terminated unexpectedly". A program that cannot be run leaves a
// "failed to start" entry with the system's reason.
int StartService(SC_HANDLE service, std::uint32_t argc, const char* const* argv);

// Sends a control to the running service's dispatcher and waits (up to 30 s) until its control
// handler has returned; `status` then receives the status the service published. Stop needs
// SERVICE_STOP, interrogate SERVICE_INTERROGATE, pause/continue SERVICE_PAUSE_CONTINUE, 128-255
// SERVICE_USER_DEFINED_CONTROL; shutdown and other codes give ERROR_INVALID_PARAMETER.
// ERROR_SERVICE_NOT_ACTIVE when it is stopped, ERROR_SERVICE_CANNOT_ACCEPT_CTRL when its status
// does not accept the control (any control while it is stopping, any but stop while it is
// starting: a stop of a starting service is accepted at once and carried out when its start-up
// is complete and its status accepts it, and dropped when it stops by itself instead),
// ERROR_SERVICE_REQUEST_TIMEOUT when the handler did not return in time. `status` is filled
// with the current status on those failures too.
int ControlService(SC_HANDLE service, std::uint32_t control, SERVICE_STATUS* status);

// The published status; a service whose recorded process no longer lives reads as
// SERVICE_STOPPED. Needs SERVICE_QUERY_STATUS.
int QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
int QueryServiceStatusEx(SC_HANDLE service, SERVICE_STATUS_PROCESS* status);

// The registration, packed into `config`'s buffer of `bufSize` bytes; *bytesNeeded receives the
// size it takes. ERROR_INSUFFICIENT_BUFFER when the buffer is too small. Needs
// SERVICE_QUERY_CONFIG.
int QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* config, std::uint32_t bufSize,
                       std::uint32_t* bytesNeeded);

// Changes parts of the registration: SERVICE_NO_CHANGE / null keep a part. Needs
// SERVICE_CHANGE_CONFIG. Start types other than automatic, on demand and disabled give
// ERROR_INVALID_PARAMETER.
int ChangeServiceConfig(SC_HANDLE service, std::uint32_t serviceType, std::uint32_t startType,
                        std::uint32_t errorControl, const char* binaryPath = nullptr,
                        const char* loadOrderGroup = nullptr, std::uint32_t* tagId = nullptr,
                        const char* dependencies = nullptr, const char* account = nullptr,
                        const char* password = nullptr, const char* displayName = nullptr);

// Marks the service for deletion; it is removed at once when it is stopped, else when its stop
// completes. ERROR_SERVICE_MARKED_FOR_DELETE when it is marked already. Needs DELETE.
int DeleteService(SC_HANDLE service);

// Service process side.

using LPSERVICE_MAIN_FUNCTION = void (*)(std::uint32_t argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(std::uint32_t control);

struct SERVICE_TABLE_ENTRY {
    const char* lpServiceName;
    LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

// Runs the service of this process. The table ends with an entry whose name is null. Fails at
// once (0, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, nothing written) unless the process was
// started by the manager for a service of the table (PRESENDO_SERVICE names it), that service
// is registered, and no other process of it lives (the recorded one is this one, or none).
// Otherwise it takes SIGTERM for the life of the dispatcher (blocked in its own thread and every
// thread started from there, and caught by a handler in threads that existed before), opens the
// control channel, runs the entry's ServiceMain on a thread of its own with argv = { service name,
// start arguments... }, and calls the control handler on this thread for every control that
// arrives, SIGTERM arriving as SERVICE_CONTROL_SHUTDOWN once the status accepts it (never while it
// is SERVICE_STOP_PENDING: a stop is under way already). A stop that arrives while the status is
// start-pending is held the same way. Other controls are refused
// (ERROR_SERVICE_CANNOT_ACCEPT_CTRL) while the status is stopped, start-pending or stop-pending.
// Returns 1 when ServiceMain has returned and the service reported SERVICE_STOPPED (or never
// registered a handler). A service marked for deletion is removed then.
int StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);

// Called by ServiceMain: the handler for the service's controls and the handle its status
// reports go through. Null (ERROR_SERVICE_DOES_NOT_EXIST) outside the dispatcher or for another
// name.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name, LPHANDLER_FUNCTION handler);

// Publishes the status (with this process's id); any thread may call it. Reporting
// SERVICE_STOPPED of a service marked for deletion removes it. Reporting SERVICE_STOPPED with a
// non-zero dwWin32ExitCode writes one error entry to the event log under the service's name:
// "failed to start" when it was start-pending, else "stopped with an error", with the reason
// set by SetServiceStopReason (else the exit codes).
int SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// The reason that the entry of the service's next stopped report with an error gives (no
// control characters are kept). 0 with ERROR_INVALID_HANDLE outside the dispatcher.
int SetServiceStopReason(SERVICE_STATUS_HANDLE handle, const char* reason);

// Closes a manager or service handle when it goes out of scope.
class CServiceHandle {
public:
    CServiceHandle() = default;
    explicit CServiceHandle(SC_HANDLE handle) : m_handle(handle) {}
    ~CServiceHandle() { Close(); }
    CServiceHandle(const CServiceHandle&) = delete;
    CServiceHandle& operator=(const CServiceHandle&) = delete;
    CServiceHandle(CServiceHandle&& other) noexcept : m_handle(other.m_handle) {
        other.m_handle = nullptr;
    }
    CServiceHandle& operator=(CServiceHandle&& other) noexcept {
        if (this != &other) {
            Close();
            m_handle = other.m_handle;
            other.m_handle = nullptr;
        }
        return *this;
    }

    SC_HANDLE Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }
    void Close() {
        if (m_handle != nullptr) {
            CloseServiceHandle(m_handle);
            m_handle = nullptr;
        }
    }

private:
    SC_HANDLE m_handle = nullptr;
};
