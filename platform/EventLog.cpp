// The application event log as a text file of one line per entry.
#include "platform/EventLog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/ProgramInfo.h"
#include "platform/UniqueFd.h"
#include "platform/service/HandleTable.h"

namespace {

CHandleTable<EVENT_SOURCE_HANDLE, std::string>& Sources() {
    static CHandleTable<EVENT_SOURCE_HANDLE, std::string> table;
    return table;
}

std::string Escaped(const char* psz) {
    std::string out;
    for (const char* p = psz; p != nullptr && *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char hex[5];
                    std::snprintf(hex, sizeof(hex), "\\x%02X", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string TypeName(std::uint16_t type) {
    switch (type) {
        case EVENTLOG_SUCCESS:
            return "Success";
        case EVENTLOG_ERROR_TYPE:
            return "Error";
        case EVENTLOG_WARNING_TYPE:
            return "Warning";
        case EVENTLOG_INFORMATION_TYPE:
            return "Information";
        case EVENTLOG_AUDIT_SUCCESS:
            return "AuditSuccess";
        case EVENTLOG_AUDIT_FAILURE:
            return "AuditFailure";
        default:
            return std::to_string(type);
    }
}

std::string LocalTime(long long tWhen) {
    const auto t = static_cast<std::time_t>(tWhen);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    if (std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S%z", &tm) == 0) {
        return "-";
    }
    // %z gives +0100; the log writes +01:00.
    const std::string text = buf;
    const size_t minutes = text.size() - 2;
    return text.substr(0, minutes) + ":" + text.substr(minutes);
}

bool MakeFolder(const std::string& strPath) {
    if (mkdir(strPath.c_str(), 0755) == 0) {
        chmod(strPath.c_str(), 0755);
        return true;
    }
    return errno == EEXIST;
}

}  // namespace

EVENT_SOURCE_HANDLE RegisterEventSource(const char* server, const char* source) {
    if ((server != nullptr && *server != '\0') || source == nullptr || *source == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Sources().Add(source);
}

int DeregisterEventSource(EVENT_SOURCE_HANDLE handle) {
    if (!Sources().Remove(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return 1;
}

std::string EventLogPath() {
    return GetSystemDir() + "/eventlog/Application.log";
}

std::string FormatEventLine(long long tWhen, const std::string& source, std::uint16_t type,
                            std::uint16_t category, std::uint32_t eventId, const char* user,
                            std::uint16_t numStrings, const char* const* strings,
                            std::uint32_t dataSize, const void* data) {
    char id[16];
    std::snprintf(id, sizeof(id), "0x%08X", static_cast<unsigned>(eventId));
    std::string line = LocalTime(tWhen);
    line += '\t';
    line += Escaped(source.c_str());
    line += '\t';
    line += TypeName(type);
    line += '\t';
    line += id;
    line += '\t';
    line += std::to_string(category);
    line += '\t';
    line += (user != nullptr && *user != '\0') ? Escaped(user) : "-";
    line += '\t';
    if (dataSize == 0 || data == nullptr) {
        line += '-';
    } else {
        static const char kHex[] = "0123456789abcdef";
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::uint32_t i = 0; i < dataSize; ++i) {
            line += kHex[bytes[i] >> 4];
            line += kHex[bytes[i] & 0x0F];
        }
    }
    for (std::uint16_t i = 0; i < numStrings; ++i) {
        line += '\t';
        line += Escaped(strings[i]);
    }
    return line;
}

int ReportEvent(EVENT_SOURCE_HANDLE handle, std::uint16_t type, std::uint16_t category,
                std::uint32_t eventId, const char* user, std::uint16_t numStrings,
                const char* const* strings, std::uint32_t dataSize, const void* data) {
    const std::optional<std::string> source = Sources().Find(handle);
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if ((numStrings > 0 && strings == nullptr) || (dataSize > 0 && data == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string line = FormatEventLine(std::time(nullptr), *source, type, category, eventId,
                                             user, numStrings, strings, dataSize, data) +
                             "\n";
    const std::string strPath = EventLogPath();
    MakeFolder(GetSystemDir());
    MakeFolder(strPath.substr(0, strPath.rfind('/')));
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    CUniqueFd fd(open(strPath.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
    if (fd.IsValid()) {
        fchmod(fd.Get(), 0644);  // a new log gets its mode whatever the umask
    } else if (errno == EEXIST) {
        fd.Reset(open(strPath.c_str(), kFlags));
    }
    if (!fd.IsValid()) {
        SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_IO_DEVICE);
        return 0;
    }
    // One write of the whole line: appends of concurrent writers stay whole lines.
    ssize_t n = 0;
    do {
        n = write(fd.Get(), line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    fd.Reset();
    if (n != static_cast<ssize_t>(line.size())) {
        SetLastError(ERROR_IO_DEVICE);
        return 0;
    }
    return 1;
}

std::string GetAccountName() {
    const uid_t uid = geteuid();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && *found->pw_name != '\0') {
        return found->pw_name;
    }
    return {};  // an account without a name is no user of an entry
}
