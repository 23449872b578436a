// Reading and writing the service database's files; liveness of a recorded service process.
#include "platform/service/ServiceDatabase.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/AtomicFile.h"
#include "platform/FdIo.h"
#include "platform/ProgramInfo.h"
#include "platform/UniqueFd.h"

namespace ServiceDb {
namespace {

constexpr size_t kMaxFileSize = 64 * 1024;
// A name is a file name: at most NAME_MAX (255) bytes.
constexpr size_t kMaxNameLength = 255;

// Reads one of the database's files (or a process's stat file), refusing a symbolic link and
// anything larger than the files this code writes.
bool ReadDatabaseFile(const std::string& strPath, std::string& content) {
    // Only a whole read counts, so a failed or capped read is false and a caller never parses part
    // of a file.
    return ::ReadSmallFile(strPath, kMaxFileSize, content) == CappedRead::Whole;
}

// Splits on '\n' and takes the key up to the first '=', so "a=b=c" gives key "a" and value "b=c".
// Lines without '=' are skipped, a repeated key keeps its last value, and a final line without a
// newline is still parsed.
std::map<std::string, std::string> ParseLines(const std::string& content) {
    std::map<std::string, std::string> values;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) {
            end = content.size();
        }
        const std::string line = content.substr(pos, end - pos);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        // After the last line this steps past content.size(), which ends the loop.
        pos = end + 1;
    }
    return values;
}

// Yields 0 for a missing or empty value, trailing text ("12x"), a strtoull range error, or a value
// beyond T. For uint32_t, "4294967296" exceeds ~T(0) = 4294967295 and reads as 0.
template <typename T>
T Number(const std::map<std::string, std::string>& values, const char* key) {
    const auto it = values.find(key);
    if (it == values.end() || it->second.empty()) {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(it->second.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > static_cast<unsigned long long>(T(~T(0)))) {
        return 0;
    }
    return static_cast<T>(v);
}

std::string Text(const std::map<std::string, std::string>& values, const char* key) {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

bool ReadProcStat(std::uint32_t dwPid, char& state, std::uint64_t& qwStartTime) {
    std::string content;
    if (dwPid == 0 || !ReadDatabaseFile("/proc/" + std::to_string(dwPid) + "/stat", content)) {
        return false;
    }
    // The command name in parentheses may itself hold blanks and parentheses; the fields after
    // the last ')' are plain numbers: state is field 3, starttime field 22.
    const size_t close = content.rfind(')');
    // Needs at least ") " and one state character after the last ')'.
    if (close == std::string::npos || close + 2 >= content.size()) {
        return false;
    }
    // p starts at field 3, the state; the loop then skips 19 blanks to reach field 22.
    const char* p = content.c_str() + close + 2;
    state = *p;
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) {
            return false;
        }
        ++p;
    }
    char* end = nullptr;
    qwStartTime = std::strtoull(p, &end, 10);
    // At least one digit must be parsed; a field with none fails.
    return end != p;
}

}  // namespace

std::string DatabaseFolder() {
    return GetSystemDir() + "/services";
}

std::string ServiceFolder(const std::string& strFolderName) {
    return DatabaseFolder() + "/" + strFolderName;
}

// Refuses bytes below 0x20 and DEL but accepts bytes from 0x80 up, so UTF-8 text passes. An empty
// text is valid.
bool IsValidText(const char* pszText) {
    for (const char* p = pszText; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

bool IsValidServiceName(const char* pszName) {
    if (pszName == nullptr) {
        return false;
    }
    const size_t len = std::strlen(pszName);
    // "." and ".." are refused because the name becomes a folder under the database folder.
    if (len == 0 || len > kMaxNameLength || std::strcmp(pszName, ".") == 0 ||
        std::strcmp(pszName, "..") == 0 || !IsValidText(pszName)) {
        return false;
    }
    return std::strpbrk(pszName, "/\\") == nullptr;
}

// The first readdir entry that matches without regard to ASCII case and is a real directory wins.
// The on-disk spelling is returned, which callers then use as the folder name. A symbolic link to
// a directory is skipped, since fstatat does not follow it.
std::string FindService(const std::string& strName) {
    DIR* dir = opendir(DatabaseFolder().c_str());
    if (dir == nullptr) {
        return {};
    }
    std::string found;
    while (const dirent* entry = readdir(dir)) {
        if (strcasecmp(entry->d_name, strName.c_str()) != 0) {
            continue;
        }
        struct stat st {};
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode)) {
            found = entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

std::vector<std::string> ListServices() {
    std::vector<std::string> names;
    DIR* dir = opendir(DatabaseFolder().c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        struct stat st {};
        // IsValidServiceName also drops "." and "..", so only entries a service could be created
        // under are listed.
        if (IsValidServiceName(entry->d_name) &&
            fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode)) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    // Byte order, so upper-case names sort before lower-case ones.
    std::sort(names.begin(), names.end());
    return names;
}

// A missing key reads as 0 or empty, not as the struct's defaults. A config without StartType
// therefore yields 0 rather than SERVICE_DEMAND_START.
bool ReadConfig(const std::string& strFolder, CServiceConfig& config) {
    std::string content;
    if (!ReadDatabaseFile(strFolder + "/config", content)) {
        return false;
    }
    const auto values = ParseLines(content);
    config.m_strDisplayName = Text(values, "DisplayName");
    config.m_strBinaryPath = Text(values, "BinaryPathName");
    config.m_dwServiceType = Number<std::uint32_t>(values, "ServiceType");
    config.m_dwStartType = Number<std::uint32_t>(values, "StartType");
    config.m_dwErrorControl = Number<std::uint32_t>(values, "ErrorControl");
    config.m_strAccount = Text(values, "ServiceStartName");
    return true;
}

// Values are written unescaped. A '\n' in a text would start a new key line, which is why texts
// are checked with IsValidText.
bool WriteConfig(const std::string& strFolder, const CServiceConfig& config) {
    std::string content;
    content += "DisplayName=" + config.m_strDisplayName + "\n";
    content += "BinaryPathName=" + config.m_strBinaryPath + "\n";
    content += "ServiceType=" + std::to_string(config.m_dwServiceType) + "\n";
    content += "StartType=" + std::to_string(config.m_dwStartType) + "\n";
    content += "ErrorControl=" + std::to_string(config.m_dwErrorControl) + "\n";
    content += "ServiceStartName=" + config.m_strAccount + "\n";
    return ReplaceFileAtomically(strFolder + "/config", content, 0644);
}

// Every field of `record` is overwritten. Keys absent from the file become 0.
bool ReadStatus(const std::string& strFolder, CServiceStatusRecord& record) {
    std::string content;
    if (!ReadDatabaseFile(strFolder + "/status", content)) {
        return false;
    }
    const auto values = ParseLines(content);
    SERVICE_STATUS& st = record.m_status;
    st.dwServiceType = Number<std::uint32_t>(values, "ServiceType");
    st.dwCurrentState = Number<std::uint32_t>(values, "CurrentState");
    st.dwControlsAccepted = Number<std::uint32_t>(values, "ControlsAccepted");
    st.dwWin32ExitCode = Number<std::uint32_t>(values, "Win32ExitCode");
    st.dwServiceSpecificExitCode = Number<std::uint32_t>(values, "ServiceSpecificExitCode");
    st.dwCheckPoint = Number<std::uint32_t>(values, "CheckPoint");
    st.dwWaitHint = Number<std::uint32_t>(values, "WaitHint");
    record.m_dwProcessId = Number<std::uint32_t>(values, "ProcessId");
    record.m_qwProcessStartTime = Number<std::uint64_t>(values, "ProcessStartTime");
    return true;
}

bool WriteStatus(const std::string& strFolder, const CServiceStatusRecord& record) {
    const SERVICE_STATUS& st = record.m_status;
    std::string content;
    content += "ServiceType=" + std::to_string(st.dwServiceType) + "\n";
    content += "CurrentState=" + std::to_string(st.dwCurrentState) + "\n";
    content += "ControlsAccepted=" + std::to_string(st.dwControlsAccepted) + "\n";
    content += "Win32ExitCode=" + std::to_string(st.dwWin32ExitCode) + "\n";
    content += "ServiceSpecificExitCode=" + std::to_string(st.dwServiceSpecificExitCode) + "\n";
    content += "CheckPoint=" + std::to_string(st.dwCheckPoint) + "\n";
    content += "WaitHint=" + std::to_string(st.dwWaitHint) + "\n";
    content += "ProcessId=" + std::to_string(record.m_dwProcessId) + "\n";
    content += "ProcessStartTime=" + std::to_string(record.m_qwProcessStartTime) + "\n";
    // A stopped record carries ProcessId=0 and ProcessStartTime=0.
    return ReplaceFileAtomically(strFolder + "/status", content, 0644);
}

// qwStartTime is filled even when this returns false for a zombie.
bool GetProcessStartTime(std::uint32_t dwPid, std::uint64_t& qwStartTime) {
    char state = 0;
    if (!ReadProcStat(dwPid, state, qwStartTime)) {
        return false;
    }
    // A service process is detached; its zombie lingers until whoever adopted it reaps it.
    return state != 'Z' && state != 'X';
}

// The service counts as alive only when the file reads, its state is not stopped, the process is
// not a zombie, and its start time matches. For example, RUNNING with pid 4711 and start 123456
// reads as stopped if /proc/4711/stat shows start time 999.
CServiceStatusRecord CurrentStatus(const std::string& strFolder) {
    CServiceStatusRecord record;
    const bool bRead = ReadStatus(strFolder, record);
    std::uint64_t qwStart = 0;
    const bool bAlive = bRead && record.m_status.dwCurrentState != SERVICE_STOPPED &&
                        GetProcessStartTime(record.m_dwProcessId, qwStart) &&
                        qwStart == record.m_qwProcessStartTime;
    if (!bAlive) {
        const std::uint32_t dwType =
            bRead ? record.m_status.dwServiceType : SERVICE_WIN32_OWN_PROCESS;
        // The exit code is kept only when the file itself says stopped. A process that vanished
        // while running gets 0.
        const std::uint32_t dwExit = bRead && record.m_status.dwCurrentState == SERVICE_STOPPED
                                         ? record.m_status.dwWin32ExitCode
                                         : 0;
        record = CServiceStatusRecord{};
        // A type of 0, from a missing key or an unreadable file, becomes
        // SERVICE_WIN32_OWN_PROCESS.
        record.m_status.dwServiceType = dwType == 0 ? SERVICE_WIN32_OWN_PROCESS : dwType;
        record.m_status.dwCurrentState = SERVICE_STOPPED;
        record.m_status.dwWin32ExitCode = dwExit;
    }
    return record;
}

bool IsMarkedForDeletion(const std::string& strFolder) {
    struct stat st {};
    // Only the existence of "deleted" matters. lstat also counts a dangling symbolic link as a
    // mark.
    return lstat((strFolder + "/deleted").c_str(), &st) == 0;
}

bool MarkForDeletion(const std::string& strFolder) {
    // Without O_EXCL an existing mark succeeds again. O_NOFOLLOW makes a symbolic link at that
    // name fail. The empty file is closed when fd goes out of scope.
    const CUniqueFd fd(
        open((strFolder + "/deleted").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    return fd.IsValid();
}

bool RemoveIfDeletedAndStopped(const std::string& strFolder) {
    // Uses CurrentStatus, so a recorded process that has died counts as stopped here.
    if (!IsMarkedForDeletion(strFolder) ||
        CurrentStatus(strFolder).m_status.dwCurrentState != SERVICE_STOPPED) {
        return false;
    }
    std::error_code ec;
    // remove_all reports no error when the folder is already gone, so that case also returns true.
    std::filesystem::remove_all(strFolder, ec);
    return !ec;
}

}  // namespace ServiceDb
