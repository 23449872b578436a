// The request log: the queued line of every event, the queue's consumers and the daily CSV file.
#include "server/handlers/RequestLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/CServerSettings.h"
#include "core/TimeStamp.h"
#include "platform/FdIo.h"
#include "platform/OwnFile.h"
#include "platform/UniqueFd.h"
#include "server/data/BoardText.h"
#include "server/process/DailyLogPath.h"

namespace {

// A text as a "%s" conversion writes it, up to its first NUL, with every other control byte
// (below 0x20, and 0x7F) shown in caret form: CR as "^M", LF as "^J", DEL as "^?". Texts come
// from clients; written as they are, a CR or LF would end the line and start one of the
// client's making on the console, the status port and in the daily log. Commas stay as they are.
std::string AsText(const std::string& s) {
    std::string text;
    text.reserve(s.size());
    for (const char c : s) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) {
            break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            text += '^';
            text += static_cast<char>(byte ^ 0x40);
        } else {
            text += c;
        }
    }
    return text;
}

// A text of a daily-log line: as AsText shows it, cut to the field bound.
std::string DailyField(const std::string& s) {
    std::string text = AsText(s);
    if (text.size() > MAX_DAILY_LOG_FIELD) {
        text.resize(MAX_DAILY_LOG_FIELD);
    }
    return text;
}

// Bytes of the queued lines; under g_csLogLines.
size_t g_nQueuedBytes = 0;

// Drops the oldest lines until nLines more lines of nBytes bytes fit the bounds; under
// g_csLogLines.
void MakeRoom(size_t nLines, size_t nBytes) {
    while (!g_LogLines.empty() && (g_LogLines.size() + nLines > MAX_QUEUED_LOG_LINES ||
                                   g_nQueuedBytes + nBytes > MAX_QUEUED_LOG_BYTES)) {
        g_nQueuedBytes -= std::min(g_nQueuedBytes, g_LogLines.front().size());
        g_LogLines.pop_front();
    }
}

}  // namespace

std::string FormatLogLine(const CLogEvent& event) {
    const std::string user = AsText(event.m_strUser);
    const std::string detail = AsText(event.m_strDetail);
    std::string line = AsText(event.m_strAction) + ": " + AsText(event.m_strResult) + " - " + user;
    if (!detail.empty() && !EqualsNoCase(detail, user)) {
        line += " (" + detail + ")";
    }
    return line;
}

std::string FormatLogTime(std::time_t t) {
    return FormatLocalTimeStamp(t);
}

void LogEvent(CLogEvent event) {
    QueueLogLine(FormatLogLine(event));
    if (g_Settings.m_bLogging != 0) {
        WriteDailyLog(event);
    }
}

void WriteDailyLog(CLogEvent event) {
    WriteDailyLogAt(event, std::time(nullptr));
}

void WriteDailyLogAt(const CLogEvent& event, std::time_t tNow) {
    const std::string path = FormatDailyLogPath(g_Settings.GetAppFolder(), tNow);
    if (path.empty()) {
        return;
    }
    // The line end of the file is CR LF, as the file has always been written.
    const std::string line = FormatLogTime(tNow) + "," + DailyField(event.m_strAction) + "," +
                             DailyField(event.m_strResult) + "," + DailyField(event.m_strUser) +
                             "," + DailyField(event.m_strDetail) + "\r\n";
    CSingleLock lock(g_csDailyLog);
    // Appends only, to the server's own file: a link, a FIFO or a file of another user planted
    // in the logs folder gets no line and cannot hold the thread.
    struct stat st {};
    const CUniqueFd fd = OpenOwnFileToAppend(path, 0644, st);
    if (!fd.IsValid()) {
        return;  // the line stays in the queue only
    }
    (void)WriteExactly(fd.Get(), line);  // a full disk loses the line; nothing is reported
}

void QueueLogLine(std::string line, bool bFirst) {
    if (line.size() > MAX_LOG_LINE_LENGTH) {
        // A copy of the kept part: a string cut in place keeps the memory of its whole text,
        // which the queue's byte bound would not see.
        line = line.substr(0, MAX_LOG_LINE_LENGTH);
    }
    CSingleLock lock(g_csLogLines);
    MakeRoom(1, line.size());
    g_nQueuedBytes += line.size();
    if (bFirst) {
        g_LogLines.push_front(std::move(line));
    } else {
        g_LogLines.push_back(std::move(line));
    }
}

void DropLogLines() {
    CSingleLock lock(g_csLogLines);
    g_LogLines.clear();
    g_nQueuedBytes = 0;
}

std::string PopLogLine() {
    CSingleLock lock(g_csLogLines);
    if (g_LogLines.empty()) {
        return {};
    }
    std::string line = std::move(g_LogLines.front());
    g_LogLines.pop_front();
    g_nQueuedBytes -= std::min(g_nQueuedBytes, line.size());
    return line;
}

void PrintLogLines() {
    for (std::string line = PopLogLine(); !line.empty(); line = PopLogLine()) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    std::fflush(stdout);
}
