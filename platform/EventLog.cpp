// The application event log as a text file of one line per entry.
#include "platform/EventLog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/ProgramInfo.h"
#include "platform/UniqueFd.h"
#include "platform/service/HandleTable.h"

namespace {

// One table for the whole process, built on first use, mapping each handle to its source name.
CHandleTable<EVENT_SOURCE_HANDLE, std::string>& Sources() {
    static CHandleTable<EVENT_SOURCE_HANDLE, std::string> table;
    return table;
}

// A null pointer gives an empty string. Bytes 0x80 and above pass unchanged, so UTF-8 text stays
// readable. Byte 0x01 becomes the four characters \x01, which fit hex[5] together with the NUL.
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

// Known types get their name; any other is written in decimal, so 0x0020 becomes 32.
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

// Sentinel for no fixed offset: a million seconds is farther from UTC than any offset within a
// day.
constexpr long kNoFixedOffset = -1000000;
std::atomic<long> g_lFixedOffset{kNoFixedOffset};

// The civil date and time of `tWhen` seen at `lOffset` seconds from UTC, computed without the
// C library's time zone state (days to year, month and day as in the proleptic Gregorian
// calendar).
std::tm BrokenDownAtOffset(long long tWhen, long lOffset) {
    const long long t = tWhen + lOffset;
    // Floor division, so a time before the epoch falls on the previous day: t of -1 gives days -1
    // and secs 86399, which is 23:59:59.
    long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    const long long secs = t - days * 86400;
    std::tm tm{};
    tm.tm_hour = static_cast<int>(secs / 3600);
    tm.tm_min = static_cast<int>(secs / 60 % 60);
    tm.tm_sec = static_cast<int>(secs % 60);
    // Trace for tWhen 0 at offset 0: days becomes 719468, giving era 4, doe 135080, yoe 369, doy
    // 306 and mp 10. That yields month 1, year 1970 and day 1. mp counts from March, which is why
    // January and February add one to the year.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    tm.tm_mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    tm.tm_mon = static_cast<int>(month - 1);
    tm.tm_year = static_cast<int>(year - 1900);
    return tm;
}

// Local time of `tWhen` and its offset from UTC, or the fixed offset's time when one is set.
std::tm LocalBrokenDown(long long tWhen, long& lOffset) {
    // A fixed offset skips localtime_r entirely, so the C library's time zone lock is never taken
    // in that mode.
    const long lFixed = g_lFixedOffset.load();
    if (lFixed != kNoFixedOffset) {
        lOffset = lFixed;
        return BrokenDownAtOffset(tWhen, lFixed);
    }
    const auto t = static_cast<std::time_t>(tWhen);
    std::tm tm{};
    localtime_r(&t, &tm);
    lOffset = tm.tm_gmtoff;
    return tm;
}

std::string LocalTime(long long tWhen) {
    long lOffset = 0;
    const std::tm tm = LocalBrokenDown(tWhen, lOffset);
    // The offset in minutes, without its sign. +3600 gives 60, printed +01:00; -19800 gives 330,
    // printed -05:30. The modulo keeps the hours to two digits.
    const int nMinutes = static_cast<int>((lOffset < 0 ? -lOffset : lOffset) / 60 % (24 * 60));
    char buf[96];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  lOffset < 0 ? '-' : '+', nMinutes / 60, nMinutes % 60);
    return buf;
}

// The priority sent later is 3*8 plus this value: 27 for an error, 30 for information.
int SyslogSeverity(std::uint16_t type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE:
            return 3;  // err
        case EVENTLOG_WARNING_TYPE:
        case EVENTLOG_AUDIT_FAILURE:
            return 4;  // warning
        case EVENTLOG_AUDIT_SUCCESS:
            return 5;  // notice
        default:
            return 6;  // info
    }
}

// The source as a syslog tag: no blank, colon or brackets, which would end it.
std::string SyslogTag(const std::string& source) {
    // Escaping first turns control characters into visible text; then the four tag-ending
    // characters become underscores, so "My Source" becomes My_Source.
    std::string tag = Escaped(source.c_str());
    for (char& c : tag) {
        if (c == ' ' || c == ':' || c == '[' || c == ']') {
            c = '_';
        }
    }
    return tag;
}

// One datagram to the system log's socket; a missing or refusing socket loses it.
void SendToSyslog(const std::string& line) {
    const std::string path = SyslogSocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The memcpy copies size plus one bytes, so the NUL must also fit in sun_path. An empty or
    // overlong path sends nothing.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A fresh socket per entry, closed when fd leaves scope. MSG_DONTWAIT drops a datagram that a
    // full socket would otherwise hold up.
    const CUniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.IsValid()) {
        return;
    }
    (void)sendto(fd.Get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
}

// Opens the log for appending without waiting and only when it is a regular file: a FIFO put
// in its place would hold the writer up, a device would take the entries.
CUniqueFd OpenLogFile(const std::string& strPath) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    // O_EXCL separates a new file from an old one, so only a file created here gets fchmod; on
    // EEXIST the file is reopened without O_CREAT. O_NOFOLLOW makes a symlink at the path fail the
    // open.
    CUniqueFd fd(open(strPath.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
    if (fd.IsValid()) {
        fchmod(fd.Get(), 0644);  // a new log gets its mode whatever the umask
    } else if (errno == EEXIST) {
        fd.Reset(open(strPath.c_str(), kFlags));
    }
    if (!fd.IsValid()) {
        return fd;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // errno is set after Reset, so the close cannot overwrite it. ReportEvent maps EACCES to
        // ERROR_ACCESS_DENIED and any other value to ERROR_IO_DEVICE.
        fd.Reset();
        errno = EACCES;
        return fd;
    }
    // O_NONBLOCK served only the open; it is cleared here, and a failed fcntl closes the file with
    // EIO.
    const int flags = fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        fd.Reset();
        errno = EIO;
    }
    return fd;
}

bool MakeFolder(const std::string& strPath) {
    // chmod after mkdir gives a new folder 0755 whatever the umask. An existing path counts as
    // success without its mode being checked.
    if (mkdir(strPath.c_str(), 0755) == 0) {
        chmod(strPath.c_str(), 0755);
        return true;
    }
    return errno == EEXIST;
}

}  // namespace

EVENT_SOURCE_HANDLE RegisterEventSource(const char* server, const char* source) {
    // Only the local machine is accepted: a non-empty server name is refused, as is a null or
    // empty source.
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
    // Each data byte becomes two lower-case hex digits, so {0xAB, 0x01} gives ab01. No data gives
    // a dash, so the strings always start at the eighth field.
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
    // strings[i] is read for every i below numStrings; ReportEvent makes sure the array is not
    // null when numStrings is above zero.
    for (std::uint16_t i = 0; i < numStrings; ++i) {
        line += '\t';
        line += Escaped(strings[i]);
    }
    return line;
}

int ReportEvent(EVENT_SOURCE_HANDLE handle, std::uint16_t type, std::uint16_t category,
                std::uint32_t eventId, const char* user, std::uint16_t numStrings,
                const char* const* strings, std::uint32_t dataSize, const void* data) {
    // Find returns the name by value, so the entry does not depend on the table after this lookup.
    const std::optional<std::string> source = Sources().Find(handle);
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Arguments are checked before any output, so a bad call sends nothing to syslog either.
    if ((numStrings > 0 && strings == nullptr) || (dataSize > 0 && data == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // One time stamp serves both the file line and the datagram, so both show the same second.
    const long long tNow = std::time(nullptr);
    const std::string line = FormatEventLine(tNow, *source, type, category, eventId, user,
                                             numStrings, strings, dataSize, data) +
                             "\n";
    // The datagram goes first and its outcome is ignored; only the file decides the result.
    SendToSyslog(FormatSyslogLine(tNow, static_cast<long>(getpid()), *source, type, eventId,
                                  numStrings, strings));
    const std::string strPath = EventLogPath();
    // Both folders are made on every entry, outer first. The inner folder is the log path up to
    // its last slash.
    MakeFolder(GetSystemDir());
    MakeFolder(strPath.substr(0, strPath.rfind('/')));
    CUniqueFd fd = OpenLogFile(strPath);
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
    // A short write counts as failure and is not resumed, since a second write could land after
    // another writer's line.
    if (n != static_cast<ssize_t>(line.size())) {
        SetLastError(ERROR_IO_DEVICE);
        return 0;
    }
    return 1;
}

std::string FormatSyslogLine(long long tWhen, long pid, const std::string& source,
                             std::uint16_t type, std::uint32_t eventId, std::uint16_t numStrings,
                             const char* const* strings) {
    // The header carries no year; %2d pads the day with a blank, so 1 March gives "Mar  1".
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    constexpr int kFacilityDaemon = 3;
    long lOffset = 0;
    const std::tm tm = LocalBrokenDown(tWhen, lOffset);
    char head[96];
    std::snprintf(head, sizeof(head), "<%d>%s %2d %02d:%02d:%02d ",
                  kFacilityDaemon * 8 + SyslogSeverity(type), kMonths[tm.tm_mon % 12], tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    char id[16];
    std::snprintf(id, sizeof(id), "0x%08X", static_cast<unsigned>(eventId));
    // Source "Presendo Server" with pid 42 gives Presendo_Server[42]: Information 0x40000002:
    // followed by each string after a blank.
    std::string line = head + SyslogTag(source) + "[" + std::to_string(pid) +
                       "]: " + TypeName(type) + " " + id + ":";
    for (std::uint16_t i = 0; i < numStrings; ++i) {
        line += ' ';
        line += Escaped(strings[i]);
    }
    return line;
}

std::string SyslogSocketPath() {
    const char* path = std::getenv("PRESENDO_SYSLOG_SOCKET");
    // An empty variable counts as unset.
    return path != nullptr && *path != '\0' ? path : "/dev/log";
}

void UseFixedEventTimeOffset(long lUtcOffsetSeconds) {
    g_lFixedOffset.store(lUtcOffsetSeconds);
}

long LocalUtcOffset(long long tWhen) {
    const auto t = static_cast<std::time_t>(tWhen);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

std::string GetAccountName() {
    const uid_t uid = geteuid();
    // sysconf gives -1 when there is no limit, and 16384 bytes is then used. There is only one
    // lookup: any failure gives an empty name.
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
