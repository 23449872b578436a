// The request log: log records, the queue of log lines that the console and the status port
// read, and the daily CSV file.
#pragma once

#include <ctime>
#include <list>
#include <string>

#include "platform/Sync.h"

// One event of the server: four texts that LogEvent turns into a queued line and a CSV line.
class CLogEvent {
public:
    std::string m_strAction;
    std::string m_strResult;
    std::string m_strUser;
    std::string m_strDetail;
};

// Bounds of the queue and of the lines. A line is cut to what the status port carries; the queue
// drops its oldest lines once it holds more lines or bytes than this, so that a client that logs
// fast (or a monitor that reads slowly, or a console whose output is blocked) cannot make it grow
// without end. Each text field of a daily-log line is cut to MAX_DAILY_LOG_FIELD characters.
constexpr size_t MAX_LOG_LINE_LENGTH = 511;
constexpr size_t MAX_QUEUED_LOG_LINES = 10000;
constexpr size_t MAX_QUEUED_LOG_BYTES = 1024 * 1024;
constexpr size_t MAX_DAILY_LOG_FIELD = 256;

// Queued log lines, oldest first; every access under g_csLogLines, and every change through the
// functions below, which keep the bounds.
extern std::list<std::string> g_LogLines;
extern CCriticalSection g_csLogLines;
// Serialises the writing of the daily log file among the server's threads.
extern CCriticalSection g_csDailyLog;

// Formats the event as "%s: %s - %s" (action, result, user) plus " (detail)" when the detail is
// not empty and differs from the user ignoring case, queues the line and, when "Logging" is on,
// appends the CSV line to the day's file. In both lines each text ends at its first NUL and its
// other control bytes are shown in caret form ("^M" for CR, "^J" for LF, "^?" for DEL), so
// that no text can end a line or start one; commas stay as they are.
void LogEvent(CLogEvent event);
// Appends "time,action,result,user,detail" (each text cut to MAX_DAILY_LOG_FIELD characters
// after its control bytes took their caret form) with a CR LF line end to
// <program folder>/logs/pr_MMDDYYYY.log; a file that cannot be written loses the line silently.
void WriteDailyLog(CLogEvent event);
// WriteDailyLog for the moment tNow (seconds since 1970): the file name and the time stamp both
// come from this one reading of the clock, in local time.
void WriteDailyLogAt(const CLogEvent& event, std::time_t tNow);
// Queues the line (cut to MAX_LOG_LINE_LENGTH) at the tail, or at the head when bFirst is set,
// dropping the oldest other lines as the bounds require.
void QueueLogLine(std::string line, bool bFirst = false);
// Drops every queued line.
void DropLogLines();
// The oldest queued line, removed from the queue; empty when nothing is queued.
std::string PopLogLine();
// Console mode: prints and removes every queued line, flushing after each.
void PrintLogLines();

// The queued line for an event (without queueing it).
std::string FormatLogLine(const CLogEvent& event);
// Local time as the daily log writes it: "10/09/12 14:03:07" (month/day/two-digit year and
// 24-hour time).
std::string FormatLogTime(std::time_t t);
