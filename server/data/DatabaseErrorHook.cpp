// The database error hook: log line per error code, header repair for read errors, the end of
// the process; a memo that cannot be read is named with its record.
#include "server/data/DatabaseErrorHook.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Console.h"
#include "platform/Endian.h"
#include "server/handlers/RequestLog.h"
#include "server/process/ServerGlobals.h"
#include "server/process/ServiceHost.h"
#include "xbase/TableFormat.h"

int g_bHeaderRepairActive = 0;

namespace {

constexpr const char* kRepaired = "Database Header Automatically Repaired";
constexpr const char* kNotRepaired = "Could Not Repair";

// Sets the record count of an open table file from its length; the user text of the log line.
// Only a table whose header agrees with its fields gets a count: in any other file (a memo
// file above all, whose header holds no lengths) or under a header that disagrees, the four
// bytes are no record count, so nothing is written. Nothing but those four bytes is written.
const char* RepairCount(FILE4& file) {
    const long length = file4len(&file);
    uint8_t prefix[xb::kHeaderPrefixSize];
    if (length < static_cast<long>(sizeof prefix) ||
        file4readAll(&file, 0, prefix, sizeof prefix) != 0)
        return kNotRepaired;
    const xb::TableHeader header = xb::DecodeTableHeader(prefix);
    if (length < header.headerLength || header.headerLength < sizeof prefix)
        return kNotRepaired;
    std::vector<uint8_t> bytes(header.headerLength);
    if (file4readAll(&file, 0, bytes.data(), static_cast<unsigned>(bytes.size())) != 0 ||
        !xb::HeaderAgreesWithFields(bytes.data(), bytes.size()))
        return kNotRepaired;
    // Whole records only: a trailing end-of-file byte does not count.
    const long count = (length - header.headerLength) / header.recordLength;
    if (static_cast<uint32_t>(count) == header.recordCount)
        return kNotRepaired;
    uint8_t countBytes[4];
    EncodeLE32(countBytes, static_cast<uint32_t>(count));
    if (file4write(&file, xb::kOffsetRecordCount, countBytes, sizeof countBytes) != 0)
        return kNotRepaired;
    return kRepaired;
}

// Repairs the table at path (RepairCount); an engine error of the file operations enters the
// hook again and ends the process there.
const char* RepairHeader(Code4* c4, const std::string& path) {
    if (g_bHeaderRepairActive == 1)
        return kNotRepaired;  // a read error of the repair itself
    g_bHeaderRepairActive = 1;
    FILE4 file;
    if (file4open(&file, c4, path.c_str(), 1) != 0)
        return kNotRepaired;
    const char* result = RepairCount(file);
    file4close(&file);
    return result;
}

}  // namespace

void DatabaseErrorHook(Code4* c4, int errCode, long location, const char* s1, const char* s2,
                       const char* s3) {
    (void)location;
    (void)s3;
    if (c4 == nullptr || c4->errOff != 0)
        return;
    CLogEvent event;
    event.m_strAction = "Database Error";
    switch (errCode) {
        case XB_ERR_PERMISSION:
            event.m_strResult = "Read/Write Access Issue or Locked by Another Program";
            break;
        case XB_ERR_WRITE:
            event.m_strResult = "Write Error";
            event.m_strUser = "Ensure Database is not Read Only or Disk Full";
            break;
        case XB_ERR_READ: {
            // Copied first: closing the tables frees the engine's own copy of the path.
            const std::string path = s1 ? s1 : "";
            const std::string record = s2 ? s2 : "";
            c4->errorCode = 0;
            code4closeAll(c4);
            if (!record.empty()) {
                // A memo that cannot be read: its file and the record that points at it. The
                // memo file holds no record count, so there is nothing to repair.
                event.m_strResult = "Corrupt Memo";
                event.m_strUser = path;
                event.m_strDetail = record;
                break;
            }
            event.m_strUser = RepairHeader(c4, path);
            event.m_strResult = "Corrupt Database Header";
            break;
        }
        default: {
            char result[160];
            std::snprintf(result, sizeof result, "%s (%d)", error4text(errCode), errCode);
            event.m_strResult = result;
            event.m_strUser = s1 ? s1 : "";
            break;
        }
    }
    const std::string line = FormatLogLine(event);
    LogEvent(event);
    // The console loop that prints the queue never runs again: show the reason of the end on
    // the console now. In the other modes nobody prints the queue: the reason goes to standard
    // error (BuildDB's caller sees it) and, for the service, to the service manager with the
    // stop.
    if (g_bConsole.load() != 0) {
        PrintLogLines();
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
        ReportServiceEndForError(line);
    }
    g_bHeaderRepairActive = 0;
    // The other threads (status port, command workers, the console loop) may be inside the log
    // queue, its locks or the tables' lock right now, and this thread holds the tables' lock:
    // running the static destructors under them would destroy what they use. What must be
    // written is written (the daily log line above, the console's lines); the process ends
    // without exit handlers, after putting the terminal back as it was.
    std::fflush(nullptr);
    RestoreConsoleMode();
    _exit(0);
}

void InstallDatabaseErrorHook() {
    error4SetHook(DatabaseErrorHook);
}
