// The machine's application event log: event sources, one text line per reported event, and
// the name of the account the process runs under.
//
// Entries are appended to <system dir>/eventlog/Application.log (folder 0755 and file 0644,
// made when missing), one line each, written with a single write() on a descriptor opened with
// O_APPEND, so entries of concurrent writers never interleave. Fields are separated by one tab:
//
//   time        local time with its offset, 2025-03-01T14:02:11+01:00
//   source      the name given to RegisterEventSource
//   type        Success, Error, Warning, Information, AuditSuccess, AuditFailure, or the
//               number in decimal for any other type
//   event id    0x and 8 upper-case hex digits, 0x40000002
//   category    decimal
//   user        the account name given to ReportEvent, or "-" for none
//   data        the event data as lower-case hex, or "-" for none
//   strings...  the insertion strings, one field each (none: the line ends after data)
//
//   2025-03-01T14:02:11+01:00\tPresendoServer\tInformation\t0x40000002\t0\troot\t-\tPresendo Server
//
// In source, user and strings a backslash is written \\, a tab \t, a line feed \n, a carriage
// return \r and any other control character \xHH, so that one entry is always one line.
//
// The file is used only when it is a regular file (a FIFO or device in its place is not
// written, and its open never waits). Every entry also goes to the host's system log: one
// datagram in the syslog format "<pri>Mmm dd hh:mm:ss source[pid]: type event id: strings"
// (facility daemon, the severity from the type) to the socket /dev/log, or to the socket named
// by $PRESENDO_SYSLOG_SOCKET when that is set. A host without the socket loses the datagram
// silently; the entry's result is the file's.
#pragma once

#include <cstdint>
#include <string>

#include "platform/service/LastError.h"

constexpr std::uint16_t EVENTLOG_SUCCESS = 0x0000;
constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
constexpr std::uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr std::uint16_t EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr std::uint16_t EVENTLOG_AUDIT_FAILURE = 0x0010;

using EVENT_SOURCE_HANDLE = struct EVENT_SOURCE_HANDLE_TAG*;

// `server` must be null or empty (the local machine); the source name must not be empty.
// Null with ERROR_INVALID_PARAMETER otherwise. Writes nothing yet.
EVENT_SOURCE_HANDLE RegisterEventSource(const char* server, const char* source);

// Appends one entry. `user` is the account name of the entry, or null for none; `strings`
// holds `numStrings` texts (null entries are written empty); `data` holds `dataSize` bytes.
// 1 on success; 0 with ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER, or ERROR_ACCESS_DENIED /
// ERROR_IO_DEVICE when the log cannot be written.
int ReportEvent(EVENT_SOURCE_HANDLE handle, std::uint16_t type, std::uint16_t category,
                std::uint32_t eventId, const char* user, std::uint16_t numStrings,
                const char* const* strings, std::uint32_t dataSize, const void* data);

int DeregisterEventSource(EVENT_SOURCE_HANDLE handle);

// <system dir>/eventlog/Application.log
std::string EventLogPath();

// The entry's line, without the line end, for an entry at `tWhen` (the format above).
std::string FormatEventLine(long long tWhen, const std::string& source, std::uint16_t type,
                            std::uint16_t category, std::uint32_t eventId, const char* user,
                            std::uint16_t numStrings, const char* const* strings,
                            std::uint32_t dataSize, const void* data);

// The syslog datagram of an entry at `tWhen` from process `pid` (the format above).
std::string FormatSyslogLine(long long tWhen, long pid, const std::string& source,
                             std::uint16_t type, std::uint32_t eventId, std::uint16_t numStrings,
                             const char* const* strings);
// The socket the entries' datagrams go to.
std::string SyslogSocketPath();

// Makes this process take the time stamps of its entries at `lUtcOffsetSeconds` from UTC
// instead of converting each to local time: for a forked copy of a process that has other
// threads, where the conversion's lock may be held by a thread that the copy does not have.
void UseFixedEventTimeOffset(long lUtcOffsetSeconds);
// The offset of local time from UTC at `tWhen`, in seconds.
long LocalUtcOffset(long long tWhen);

// The name of the account the process runs under (its effective user id); empty when the
// account database has no name for it (an entry then has no user).
std::string GetAccountName();
