// The manager side of the service layer: handles, rights, registration, start, controls,
// queries and deletion. The service process side is platform/service/ServiceDispatcher.cpp.
#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/EventLog.h"
#include "platform/ProgramInfo.h"
#include "platform/service/ControlChannel.h"
#include "platform/service/ControlRule.h"
#include "platform/service/HandleTable.h"
#include "platform/service/ServiceDatabase.h"
#include "platform/service/ServiceEvents.h"
#include "platform/service/ServiceSpawn.h"

namespace {

// How long ControlService lets SendServiceControl wait for the service to answer one control, in
// milliseconds (30 s).
constexpr int kControlTimeoutMs = 30000;
// The wait hint of the start-pending status the manager records before the service reports.
constexpr std::uint32_t kStartWaitHintMs = 2000;

// What one handle of the table stands for: the manager (m_bManager true, no folder) or a single
// service, together with the rights granted at open time, already mapped from generic rights.
// Later calls check these stored rights and do not look at the folder's permissions again.
struct CScObject {
    bool m_bManager = false;
    std::string m_strFolderName;  // service handles: the service's folder under the database
    // The mapped rights of the handle; ServiceWith compares the bits a call requires against them.
    std::uint32_t m_dwAccess = 0;
};

// Every handle function goes through this single table, built on first use; as a function-local
// static its initialization is thread-safe.
CHandleTable<SC_HANDLE, CScObject>& Handles() {
    static CHandleTable<SC_HANDLE, CScObject> table;
    return table;
}

// Manager rights that change the database; asking for any of them at OpenSCManager needs write
// access to the database folder.
constexpr std::uint32_t kManagerWriteRights = SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK |
                                              SC_MANAGER_MODIFY_BOOT_CONFIG | DELETE | WRITE_DAC |
                                              WRITE_OWNER;
// Service rights that act on the service rather than read it; asking for any of them makes
// MayOpenService require write access to the service folder.
constexpr std::uint32_t kServiceWriteRights =
    SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
    SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | DELETE | WRITE_DAC | WRITE_OWNER;

// Expands each generic bit into the specific manager rights it stands for and then clears the
// generic bits, so later checks test specific bits only. For example, GENERIC_EXECUTE becomes
// SC_MANAGER_CONNECT | SC_MANAGER_LOCK, and SC_MANAGER_LOCK belongs to kManagerWriteRights, so
// such an open needs write access to the database.
std::uint32_t MapManagerRights(std::uint32_t access) {
    if (access & GENERIC_READ)
        access |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    if (access & GENERIC_WRITE)
        access |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    if (access & GENERIC_EXECUTE)
        access |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    if (access & GENERIC_ALL)
        access |= SC_MANAGER_ALL_ACCESS;
    return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Same scheme for service handles. GENERIC_EXECUTE yields start, stop, pause, interrogate and user
// controls, all of them in kServiceWriteRights, so a handle asked with it needs write access to
// the service folder.
std::uint32_t MapServiceRights(std::uint32_t access) {
    // Interrogate makes the service run its handler, so it counts with the write rights and is
    // not part of the generic read right here.
    if (access & GENERIC_READ)
        access |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                  SERVICE_ENUMERATE_DEPENDENTS;
    if (access & GENERIC_WRITE)
        access |= SERVICE_CHANGE_CONFIG;
    if (access & GENERIC_EXECUTE)
        access |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                  SERVICE_USER_DEFINED_CONTROL;
    if (access & GENERIC_ALL)
        access |= SERVICE_ALL_ACCESS;
    return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// AT_EACCESS makes the test use the caller's effective user and group ids, not the real ones.
bool MayAccess(const std::string& strPath, int mode) {
    return faccessat(AT_FDCWD, strPath.c_str(), mode, AT_EACCESS) == 0;
}

// Sets the last error and yields the 0 that the int-returning API functions use for failure, so a
// failure path reads as a single return.
int Fail(std::uint32_t dwError) {
    SetLastError(dwError);
    return 0;
}

// Maps the errno of a failed process start to a service error; any errno not listed here becomes
// ERROR_SERVICE_NEVER_STARTED.
std::uint32_t ErrorOfErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
        case EAGAIN:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_SERVICE_NEVER_STARTED;
    }
}

// True when the folder was made now or the path already exists; OpenSCManager ignores the result
// and relies on its later stat and access checks.
bool MakeFolder(const std::string& strPath) {
    if (mkdir(strPath.c_str(), 0755) == 0) {
        chmod(strPath.c_str(), 0755);  // exact mode whatever the umask
        return true;
    }
    return errno == EEXIST;
}

// The object of a service handle that holds every right of `required`, or nothing (and the
// last error set).
std::optional<CScObject> ServiceWith(SC_HANDLE handle, std::uint32_t required) {
    // A manager handle passed to a service call is refused as ERROR_INVALID_HANDLE, not as access
    // denied.
    const std::optional<CScObject> object = Handles().Find(handle);
    if (!object || object->m_bManager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    // Every required bit must be held: a handle holding only SERVICE_QUERY_STATUS asked for
    // SERVICE_START fails with ERROR_ACCESS_DENIED.
    if ((object->m_dwAccess & required) != required) {
        SetLastError(ERROR_ACCESS_DENIED);
        return std::nullopt;
    }
    return object;
}

// Checks the rights of `access` against the service folder's permissions.
bool MayOpenService(const std::string& strFolder, std::uint32_t access) {
    // Every open, even one asking for no rights, needs to list the service folder and read its
    // config file.
    if (!MayAccess(strFolder, R_OK | X_OK) || !MayAccess(strFolder + "/config", R_OK)) {
        return false;
    }
    if ((access & kServiceWriteRights) != 0 && !MayAccess(strFolder, W_OK)) {
        return false;
    }
    // Removing the folder takes write access to the database folder too.
    return (access & DELETE) == 0 || MayAccess(ServiceDb::DatabaseFolder(), W_OK | X_OK);
}

// Only these three start types are kept; any other value, boot and system start included, is
// refused.
bool IsValidStartType(std::uint32_t dwStartType) {
    return dwStartType == SERVICE_AUTO_START || dwStartType == SERVICE_DEMAND_START ||
           dwStartType == SERVICE_DISABLED;
}

// Optional texts treat null and "" alike.
bool IsEmpty(const char* psz) {
    return psz == nullptr || *psz == '\0';
}

// The environment of a service process (see StartService): the same whoever starts it, so
// that its time zone, temporary folder and language are the machine's and not its starter's.
std::vector<std::string> ServiceEnvironment(const std::string& strName) {
    // Built from nothing: of the starter's environment only the syslog socket below is passed on.
    std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "LANG=C",
        "PRESENDO_SERVICE=" + strName,
        "PRESENDO_SYSTEM_DIR=" + GetSystemDir(),
    };
    // The system log the machine's stores report to goes with them.
    if (const char* socketPath = std::getenv("PRESENDO_SYSLOG_SOCKET")) {
        env.push_back(std::string("PRESENDO_SYSLOG_SOCKET=") + socketPath);
    }
    return env;
}

// What the watcher of a service process needs to record its end, prepared in the starter.
struct CEndNote {
    // Full path of the service folder, where the end is recorded.
    std::string m_strFolder;
    std::string m_strName;
    std::string m_strDisplayName;
    // The starter's account name, named in the events the watcher reports.
    std::string m_strAccount;
    // The starter's UTC offset taken at start, handed to UseFixedEventTimeOffset before the
    // watcher reports anything.
    long m_lUtcOffset = 0;
};

// Run by the watcher when the service process has ended: a process that did not report its
// stop is recorded stopped, with one entry that says how it ended (while starting: its start
// failed). A process that reported its stop has said all there is.
void RecordProcessEnd(const CEndNote& note, pid_t pid, int waitStatus) {
    // Set first so that either event below carries the offset taken when the service was started.
    UseFixedEventTimeOffset(note.m_lUtcOffset);
    CServiceStatusRecord record;
    // The status still names this process, which did not report its stop.
    const auto endedUnreported = [&] {
        return ServiceDb::ReadStatus(note.m_strFolder, record) &&
               record.m_status.dwCurrentState != SERVICE_STOPPED &&
               record.m_dwProcessId == static_cast<std::uint32_t>(pid);
    };
    // For a marked service neither the lock is taken nor the status written; only the event is
    // reported, and only when the process ended unreported.
    if (ServiceDb::IsMarkedForDeletion(note.m_strFolder)) {
        // A service marked for deletion is never started again, and its folder goes with this
        // end (the next open removes it, and may be doing so now): nothing is written into it.
        if (!endedUnreported()) {
            return;
        }
    } else {
        // Holding the folder lock keeps the check and the stopped write from interleaving with
        // other lock holders such as StartService.
        const ServiceDb::CFolderLock lock(note.m_strFolder);
        if (!lock.IsLocked() || !endedUnreported()) {
            return;
        }
        // A fresh record: process id, start time and wait hint stay zero; only the type, the
        // stopped state and ERROR_PROCESS_ABORTED are set.
        CServiceStatusRecord stopped;
        stopped.m_status.dwServiceType = record.m_status.dwServiceType;
        stopped.m_status.dwCurrentState = SERVICE_STOPPED;
        stopped.m_status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        ServiceDb::WriteStatus(note.m_strFolder, stopped);
    }
    // `record` holds the state read before the stopped write, so a process that died while still
    // start-pending gets the start-failed event.
    const bool bStarting = record.m_status.dwCurrentState == SERVICE_START_PENDING;
    const std::string how =
        "the process ended with " + DescribeProcessEnd(waitStatus) + " without reporting its stop";
    if (bStarting) {
        ReportServiceManagerEvent(note.m_strName, SERVICE_START_FAILED_EVENT_ID,
                                  StartFailedText(note.m_strDisplayName, how), note.m_strAccount);
    } else {
        ReportServiceManagerEvent(note.m_strName, SERVICE_ENDED_EVENT_ID,
                                  EndedText(note.m_strDisplayName, how), note.m_strAccount);
    }
}

// Start arguments go to the dispatcher in a file of the service folder, one a line.
bool WriteStartArgs(const std::string& strFolder, std::uint32_t argc, const char* const* argv) {
    // A file per service; with no arguments a leftover from an earlier start is removed so the
    // dispatcher cannot see old arguments.
    const std::string strPath = strFolder + "/start-args";
    if (argc == 0) {
        unlink(strPath.c_str());
        return true;
    }
    std::string content;
    for (std::uint32_t i = 0; i < argc; ++i) {
        content += argv[i];
        content += '\n';
    }
    // Replaced atomically so the dispatcher reads either the old file or the new one whole.
    return ReplaceFileAtomically(strPath, content, 0644);
}

}  // namespace

// Only the local machine and the default database are accepted: a non-empty machine name or any
// database name other than "ServicesActive" gives ERROR_INVALID_NAME.
SC_HANDLE OpenSCManager(const char* machine, const char* database, std::uint32_t access) {
    if (!IsEmpty(machine) || (!IsEmpty(database) && std::strcmp(database, "ServicesActive") != 0)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    access = MapManagerRights(access);
    const std::string strDb = ServiceDb::DatabaseFolder();
    // The system folder and the database are made 0755 on first open; a failure here is judged by
    // the stat below.
    MakeFolder(GetSystemDir());
    MakeFolder(strDb);
    struct stat st {};
    // When the database cannot be stat'ed, a handle without write rights is still granted, so
    // enumeration and queries see an empty database.
    if (stat(strDb.c_str(), &st) != 0) {
        // No database, and none can be made: an empty one may be read, not changed.
        if ((access & kManagerWriteRights) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    } else if (!MayAccess(strDb, R_OK | X_OK) ||
               ((access & kManagerWriteRights) != 0 && !MayAccess(strDb, W_OK))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Manager objects carry no folder name.
    return Handles().Add(CScObject{true, {}, access});
}

SC_HANDLE OpenService(SC_HANDLE scm, const char* name, std::uint32_t access) {
    const std::optional<CScObject> manager = Handles().Find(scm);
    if (!manager || !manager->m_bManager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!ServiceDb::IsValidServiceName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    access = MapServiceRights(access);
    // FindService gives the stored folder name, or empty when no service matches; ServiceFolder
    // turns it into the full path.
    const std::string strFolderName = ServiceDb::FindService(name);
    const std::string strFolder = ServiceDb::ServiceFolder(strFolderName);
    // The empty check short-circuits first; a service that is marked for deletion and stopped is
    // removed here and reported as not existing.
    if (strFolderName.empty() || ServiceDb::RemoveIfDeletedAndStopped(strFolder)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    // The folder permissions are checked once, at open; later calls only compare the stored
    // rights.
    if (!MayOpenService(strFolder, access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return Handles().Add(CScObject{false, strFolderName, access});
}

// Validates every argument, then, under the database lock, checks that the name is free, makes the
// folder and writes the config and a stopped status. Only own-process services are accepted;
// load-order groups, tags and dependencies are refused.
SC_HANDLE CreateService(SC_HANDLE scm, const char* name, const char* displayName,
                        std::uint32_t access, std::uint32_t serviceType, std::uint32_t startType,
                        std::uint32_t errorControl, const char* binaryPath,
                        const char* loadOrderGroup, std::uint32_t* tagId, const char* dependencies,
                        const char* account, const char* password) {
    (void)password;  // never stored: the service runs with its starter's identity
    const std::optional<CScObject> manager = Handles().Find(scm);
    if (!manager || !manager->m_bManager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((manager->m_dwAccess & SC_MANAGER_CREATE_SERVICE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!ServiceDb::IsValidServiceName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // A null display name takes the service name.
    if (displayName == nullptr) {
        displayName = name;
    }
    if (!IsEmpty(account) && !ServiceDb::IsValidText(account)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (serviceType != SERVICE_WIN32_OWN_PROCESS || !IsValidStartType(startType) ||
        errorControl > SERVICE_ERROR_CRITICAL || !ServiceDb::IsValidText(displayName) ||
        binaryPath == nullptr || !ServiceDb::IsValidText(binaryPath) ||
        ProgramOfCommand(binaryPath).empty() || !IsEmpty(loadOrderGroup) || tagId != nullptr ||
        !IsEmpty(dependencies)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    const std::string strDb = ServiceDb::DatabaseFolder();
    // Creators serialise on the database folder lock, so two creating the same name cannot both
    // pass the free-name check.
    const ServiceDb::CFolderLock lock(strDb);
    if (!lock.IsLocked()) {
        SetLastError(lock.Error(ERROR_ACCESS_DENIED));
        return nullptr;
    }
    const std::string strExisting = ServiceDb::FindService(name);
    if (!strExisting.empty()) {
        const std::string strFolder = ServiceDb::ServiceFolder(strExisting);
        // An existing service that is marked and stopped is removed so its name can be reused; one
        // still running, or not marked, blocks the create.
        if (!ServiceDb::RemoveIfDeletedAndStopped(strFolder)) {
            SetLastError(ServiceDb::IsMarkedForDeletion(strFolder) ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                                   : ERROR_SERVICE_EXISTS);
            return nullptr;
        }
    }
    const std::string strFolder = ServiceDb::ServiceFolder(name);
    // Plain mkdir rather than MakeFolder: an existing folder has to fail here.
    if (mkdir(strFolder.c_str(), 0755) != 0) {
        SetLastError(errno == EEXIST ? ERROR_SERVICE_EXISTS : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The chmod makes the mode exactly 0755 whatever the umask.
    chmod(strFolder.c_str(), 0755);
    CServiceConfig config;
    config.m_strDisplayName = displayName;
    config.m_strBinaryPath = binaryPath;
    config.m_dwServiceType = serviceType;
    config.m_dwStartType = startType;
    config.m_dwErrorControl = errorControl;
    // An empty account is stored as SERVICE_LOCAL_SYSTEM_ACCOUNT.
    config.m_strAccount = IsEmpty(account) ? SERVICE_LOCAL_SYSTEM_ACCOUNT : account;
    CServiceStatusRecord status;
    status.m_status.dwServiceType = serviceType;
    status.m_status.dwCurrentState = SERVICE_STOPPED;
    // Both files are written or the folder is removed again, so a lookup never finds half a
    // service.
    if (!ServiceDb::WriteConfig(strFolder, config) || !ServiceDb::WriteStatus(strFolder, status)) {
        std::error_code ec;
        std::filesystem::remove_all(strFolder, ec);
        SetLastError(ERROR_IO_DEVICE);
        return nullptr;
    }
    // The generic rights are mapped only here, after the service exists.
    access = MapServiceRights(access);
    if (!MayOpenService(strFolder, access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The folder is named after the service, so the name given is also the folder name.
    return Handles().Add(CScObject{false, name, access});
}

// Works for manager and service handles alike; a handle not in the table gives
// ERROR_INVALID_HANDLE.
int CloseServiceHandle(SC_HANDLE handle) {
    return Handles().Remove(handle) ? 1 : Fail(ERROR_INVALID_HANDLE);
}

int StartService(SC_HANDLE service, std::uint32_t argc, const char* const* argv) {
    const std::optional<CScObject> object = ServiceWith(service, SERVICE_START);
    if (!object) {
        return 0;
    }
    // Arguments are checked before anything is locked; argc above zero with a null argv is
    // refused.
    for (std::uint32_t i = 0; i < argc; ++i) {
        if (argv == nullptr || argv[i] == nullptr || !ServiceDb::IsValidText(argv[i])) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
    }
    const std::string strFolder = ServiceDb::ServiceFolder(object->m_strFolderName);
    // The folder lock is held through the checks and the spawn, so two concurrent starts cannot
    // both see the service stopped.
    const ServiceDb::CFolderLock lock(strFolder);
    CServiceConfig config;
    if (!lock.IsLocked() || !ServiceDb::ReadConfig(strFolder, config)) {
        return Fail(lock.Error(ERROR_SERVICE_DOES_NOT_EXIST));
    }
    if (ServiceDb::IsMarkedForDeletion(strFolder)) {
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    if (config.m_dwStartType == SERVICE_DISABLED) {
        return Fail(ERROR_SERVICE_DISABLED);
    }
    if (ServiceDb::CurrentStatus(strFolder).m_status.dwCurrentState != SERVICE_STOPPED) {
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    }
    const std::string strProgram = ProgramOfCommand(config.m_strBinaryPath);
    if (strProgram.empty()) {
        return Fail(ERROR_BAD_PATHNAME);
    }
    // Written before the spawn so the dispatcher finds them when it starts.
    if (!WriteStartArgs(strFolder, argc, argv)) {
        return Fail(ERROR_IO_DEVICE);
    }
    CEndNote note;
    note.m_strFolder = strFolder;
    note.m_strName = object->m_strFolderName;
    note.m_strDisplayName = config.m_strDisplayName;
    note.m_strAccount = GetAccountName();
    // The offset is taken now, in the starter, and travels with the note to the watcher.
    note.m_lUtcOffset = LocalUtcOffset(std::time(nullptr));
    // The process is recorded start-pending before it may run, so its own first report always
    // comes after this one and a query never sees it stopped while it starts.
    const int err = SpawnDetached(
        strProgram, ServiceEnvironment(object->m_strFolderName),
        [&](pid_t pid) {
            // Runs with the new pid; the pid and its start time are written together in the
            // start-pending record, and only when the start time could be read.
            CServiceStatusRecord record;
            record.m_status.dwServiceType = config.m_dwServiceType;
            record.m_status.dwCurrentState = SERVICE_START_PENDING;
            record.m_status.dwWaitHint = kStartWaitHintMs;
            record.m_dwProcessId = static_cast<std::uint32_t>(pid);
            return ServiceDb::GetProcessStartTime(record.m_dwProcessId,
                                                  record.m_qwProcessStartTime) &&
                   ServiceDb::WriteStatus(strFolder, record);
        },
        [&note](pid_t pid, int waitStatus) { RecordProcessEnd(note, pid, waitStatus); });
    // On failure the status is written stopped with the mapped exit code, so queries do not keep
    // showing the service starting.
    if (err != 0) {
        CServiceStatusRecord record;
        record.m_status.dwServiceType = config.m_dwServiceType;
        record.m_status.dwCurrentState = SERVICE_STOPPED;
        record.m_status.dwWin32ExitCode = ErrorOfErrno(err);
        ServiceDb::WriteStatus(strFolder, record);
        // ECANCELED gives no event and ERROR_IO_DEVICE; any other errno is the system's reason the
        // program could not run.
        if (err != ECANCELED) {
            // The program could not be run: the start failed for the reason the system gave.
            ReportServiceManagerEvent(note.m_strName, SERVICE_START_FAILED_EVENT_ID,
                                      StartFailedText(note.m_strDisplayName, strerrordesc_np(err)),
                                      note.m_strAccount);
        }
        return Fail(err == ECANCELED ? ERROR_IO_DEVICE : ErrorOfErrno(err));
    }
    return 1;
}

// Each control needs its own right; codes 128 to 255 are user-defined controls, and every other
// code is refused before the handle is looked at.
int ControlService(SC_HANDLE service, std::uint32_t control, SERVICE_STATUS* status) {
    std::uint32_t required = 0;
    if (control == SERVICE_CONTROL_STOP) {
        required = SERVICE_STOP;
    } else if (control == SERVICE_CONTROL_INTERROGATE) {
        required = SERVICE_INTERROGATE;
    } else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) {
        required = SERVICE_PAUSE_CONTINUE;
    } else if (control >= 128 && control <= 255) {
        required = SERVICE_USER_DEFINED_CONTROL;
    } else {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Checked before the handle lookup, so a null status with a bad handle reports
    // ERROR_INVALID_PARAMETER.
    if (status == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::optional<CScObject> object = ServiceWith(service, required);
    if (!object) {
        return 0;
    }
    const std::string strFolder = ServiceDb::ServiceFolder(object->m_strFolderName);
    CServiceStatusRecord current = ServiceDb::CurrentStatus(strFolder);
    *status = current.m_status;
    if (current.m_status.dwCurrentState == SERVICE_STOPPED) {
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    }
    // AdmitControl judges the control against the current state and the controls the service
    // accepts.
    if (AdmitControl(current.m_status, control) == ControlAdmission::kRefuse) {
        return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    }
    // The status is read again after the send so the caller sees what the service reported in
    // answer.
    const std::uint32_t dwResult = SendServiceControl(strFolder, control, kControlTimeoutMs);
    *status = ServiceDb::CurrentStatus(strFolder).m_status;
    // The sender's error code becomes the last error as it is.
    return dwResult == ERROR_SUCCESS ? 1 : Fail(dwResult);
}

// The handle is checked before the pointer, so a bad handle is reported ahead of a null status.
int QueryServiceStatusEx(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
    const std::optional<CScObject> object = ServiceWith(service, SERVICE_QUERY_STATUS);
    if (!object) {
        return 0;
    }
    if (status == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const CServiceStatusRecord record =
        ServiceDb::CurrentStatus(ServiceDb::ServiceFolder(object->m_strFolderName));
    *status = SERVICE_STATUS_PROCESS{record.m_status, record.m_dwProcessId, 0};
    return 1;
}

// Here the pointer is checked first, before the handle.
int QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    if (status == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    SERVICE_STATUS_PROCESS full;
    if (!QueryServiceStatusEx(service, &full)) {
        return 0;
    }
    *status = full;  // its status part
    return 1;
}

// Two-call pattern: a null config or a small buffer gives ERROR_INSUFFICIENT_BUFFER with
// *bytesNeeded set. For example, command "/usr/bin/x" (10), account "root" (4) and display name
// "X" (1) need sizeof(QUERY_SERVICE_CONFIG) + 11 + 1 + 2 + 5 + 2, that is 21 bytes past the
// structure.
int QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* config, std::uint32_t bufSize,
                       std::uint32_t* bytesNeeded) {
    const std::optional<CScObject> object = ServiceWith(service, SERVICE_QUERY_CONFIG);
    if (!object) {
        return 0;
    }
    CServiceConfig stored;
    if (!ServiceDb::ReadConfig(ServiceDb::ServiceFolder(object->m_strFolderName), stored)) {
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    }
    // The texts follow the structure: command, load-order group (empty), dependencies (an empty
    // list: two zero bytes), account, display name.
    const size_t needed = sizeof(QUERY_SERVICE_CONFIG) + stored.m_strBinaryPath.size() + 1 + 1 + 2 +
                          stored.m_strAccount.size() + 1 + stored.m_strDisplayName.size() + 1;
    if (bytesNeeded != nullptr) {
        *bytesNeeded = static_cast<std::uint32_t>(needed);
    }
    // On failure the caller's buffer is left untouched.
    if (config == nullptr || bufSize < needed) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    char* p = reinterpret_cast<char*>(config) + sizeof(QUERY_SERVICE_CONFIG);
    // Copies the text and its trailing zero bytes after the structure and returns where it starts,
    // so the config's pointers point into the caller's buffer and stay valid as long as that
    // buffer does.
    const auto put = [&p](const std::string& text, size_t zeros) {
        char* start = p;
        std::memcpy(p, text.data(), text.size());
        p += text.size();
        std::memset(p, 0, zeros);
        p += zeros;
        return start;
    };
    config->dwServiceType = stored.m_dwServiceType;
    config->dwStartType = stored.m_dwStartType;
    config->dwErrorControl = stored.m_dwErrorControl;
    config->dwTagId = 0;
    config->lpBinaryPathName = put(stored.m_strBinaryPath, 1);
    config->lpLoadOrderGroup = put({}, 1);
    // An empty dependency list is two zero bytes.
    config->lpDependencies = put({}, 2);
    config->lpServiceStartName = put(stored.m_strAccount, 1);
    config->lpDisplayName = put(stored.m_strDisplayName, 1);
    return 1;
}

// SERVICE_NO_CHANGE or a null text leaves a field as stored; every argument is validated before
// the lock is taken, and an empty account resets to SERVICE_LOCAL_SYSTEM_ACCOUNT.
int ChangeServiceConfig(SC_HANDLE service, std::uint32_t serviceType, std::uint32_t startType,
                        std::uint32_t errorControl, const char* binaryPath,
                        const char* loadOrderGroup, std::uint32_t* tagId, const char* dependencies,
                        const char* account, const char* password, const char* displayName) {
    (void)password;
    const std::optional<CScObject> object = ServiceWith(service, SERVICE_CHANGE_CONFIG);
    if (!object) {
        return 0;
    }
    if ((serviceType != SERVICE_NO_CHANGE && serviceType != SERVICE_WIN32_OWN_PROCESS) ||
        (startType != SERVICE_NO_CHANGE && !IsValidStartType(startType)) ||
        (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL) ||
        (binaryPath != nullptr &&
         (!ServiceDb::IsValidText(binaryPath) || ProgramOfCommand(binaryPath).empty())) ||
        (displayName != nullptr && !ServiceDb::IsValidText(displayName)) ||
        (account != nullptr && !ServiceDb::IsValidText(account)) || !IsEmpty(loadOrderGroup) ||
        tagId != nullptr || !IsEmpty(dependencies)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::string strFolder = ServiceDb::ServiceFolder(object->m_strFolderName);
    const ServiceDb::CFolderLock lock(strFolder);
    CServiceConfig config;
    if (!lock.IsLocked() || !ServiceDb::ReadConfig(strFolder, config)) {
        return Fail(lock.Error(ERROR_SERVICE_DOES_NOT_EXIST));
    }
    if (ServiceDb::IsMarkedForDeletion(strFolder)) {
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    if (serviceType != SERVICE_NO_CHANGE)
        config.m_dwServiceType = serviceType;
    if (startType != SERVICE_NO_CHANGE)
        config.m_dwStartType = startType;
    if (errorControl != SERVICE_NO_CHANGE)
        config.m_dwErrorControl = errorControl;
    if (binaryPath != nullptr)
        config.m_strBinaryPath = binaryPath;
    if (displayName != nullptr)
        config.m_strDisplayName = displayName;
    if (account != nullptr) {
        config.m_strAccount = *account == '\0' ? SERVICE_LOCAL_SYSTEM_ACCOUNT : account;
    }
    // A failed write is reported as access denied.
    return ServiceDb::WriteConfig(strFolder, config) ? 1 : Fail(ERROR_ACCESS_DENIED);
}

// Marks the service under its folder lock, then tries to remove it; a service that still runs
// stays marked and is removed at a later open or create once it has stopped.
int DeleteService(SC_HANDLE service) {
    const std::optional<CScObject> object = ServiceWith(service, DELETE);
    if (!object) {
        return 0;
    }
    const std::string strFolder = ServiceDb::ServiceFolder(object->m_strFolderName);
    {
        const ServiceDb::CFolderLock lock(strFolder);
        if (!lock.IsLocked()) {
            return Fail(lock.Error(ERROR_SERVICE_DOES_NOT_EXIST));
        }
        if (ServiceDb::IsMarkedForDeletion(strFolder)) {
            return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
        }
        if (!ServiceDb::MarkForDeletion(strFolder)) {
            return Fail(ERROR_ACCESS_DENIED);
        }
    }
    // The result is ignored: a running service keeps its folder for now, and the delete still
    // reports success.
    ServiceDb::RemoveIfDeletedAndStopped(strFolder);
    return 1;
}
