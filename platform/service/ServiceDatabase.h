// The files of the service database: a service's registration and published status, the
// deletion mark, the folder lock, and whether a recorded service process still lives.
//
// Both files are text, one "Key=Value" line each, written whole to a temporary file in the
// service's folder, fsynced and renamed over the old one, so a reader sees the old or the new
// file and never a part of one. Readers ignore unknown keys and take missing keys as 0/empty.
//
//   config (0644)                           status (0644)
//     DisplayName=Presendo Server             ServiceType=16
//     BinaryPathName="/opt/p/PresendoServer"  CurrentState=4
//     ServiceType=16                          ControlsAccepted=5
//     StartType=2                             Win32ExitCode=0
//     ErrorControl=1                          ServiceSpecificExitCode=0
//     ServiceStartName=LocalSystem            CheckPoint=0
//                                             WaitHint=0
//                                             ProcessId=4711
//                                             ProcessStartTime=123456
//
// Numbers are decimal. ProcessStartTime is the process's start time in clock ticks since boot
// (field 22 of /proc/<pid>/stat); together with the process id it tells the recorded process
// from a later one that reuses its id. Texts hold no control characters (they are refused when
// a service is created or changed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/FileLock.h"
#include "platform/ServiceManager.h"

struct CServiceConfig {
    std::string m_strDisplayName;
    std::string m_strBinaryPath;
    std::uint32_t m_dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    std::uint32_t m_dwStartType = SERVICE_DEMAND_START;
    std::uint32_t m_dwErrorControl = SERVICE_ERROR_NORMAL;
    std::string m_strAccount;
};

struct CServiceStatusRecord {
    SERVICE_STATUS m_status{};
    std::uint32_t m_dwProcessId = 0;
    std::uint64_t m_qwProcessStartTime = 0;
};

namespace ServiceDb {

// <system dir>/services
std::string DatabaseFolder();
// <system dir>/services/<folder name>
std::string ServiceFolder(const std::string& strFolderName);

// A name the database can hold (see CreateService).
bool IsValidServiceName(const char* pszName);
// A text for the config file: no control characters.
bool IsValidText(const char* pszText);

// The folder name of the registered service whose name equals `name` without regard to ASCII
// letter case; empty when there is none.
std::string FindService(const std::string& strName);

// The folder names of every registered service, in name order.
std::vector<std::string> ListServices();

bool ReadConfig(const std::string& strFolder, CServiceConfig& config);
bool WriteConfig(const std::string& strFolder, const CServiceConfig& config);

// The status file as it stands; false when it is missing or unreadable.
bool ReadStatus(const std::string& strFolder, CServiceStatusRecord& record);
bool WriteStatus(const std::string& strFolder, const CServiceStatusRecord& record);
// The status with the liveness rule applied: a missing file, or a recorded process that no
// longer lives (or is a zombie, or is another process with the same id), reads as stopped.
CServiceStatusRecord CurrentStatus(const std::string& strFolder);

// Start time of a process in clock ticks since boot; false when it is gone or a zombie.
bool GetProcessStartTime(std::uint32_t dwPid, std::uint64_t& qwStartTime);

bool IsMarkedForDeletion(const std::string& strFolder);
bool MarkForDeletion(const std::string& strFolder);
// Removes the service's folder when it is marked for deletion and stopped; true when the folder
// is gone.
bool RemoveIfDeletedAndStopped(const std::string& strFolder);

// Exclusive flock() of a service's folder (or the database folder) for the life of the object,
// so that two managers never start the same service twice or race a deletion. It is taken on
// the file ".lock" in the folder, which only the classes that may write the folder can open
// (mode rw for each of them), and waited for at most kLockWaitMs; IsTimedOut() then tells a
// held lock from a folder that is missing or may not be changed.
class CFolderLock {
public:
    static constexpr int kLockWaitMs = 3000;
    static constexpr const char* kLockFileName = ".lock";

    explicit CFolderLock(const std::string& strFolder)
        : m_lock(strFolder, kLockFileName, false, std::chrono::milliseconds(kLockWaitMs)) {}
    bool IsLocked() const { return m_lock.IsLocked(); }
    bool IsTimedOut() const { return m_lock.GetState() == CFileLock::State::TimedOut; }
    // The error of a failed lock: ERROR_SERVICE_DATABASE_LOCKED when it was held too long, else
    // `otherwise`.
    std::uint32_t Error(std::uint32_t otherwise) const {
        return IsTimedOut() ? ERROR_SERVICE_DATABASE_LOCKED : otherwise;
    }

private:
    CFileLock m_lock;
};

}  // namespace ServiceDb
