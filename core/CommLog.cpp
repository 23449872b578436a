// Writing the communication log: its path, the checked open, the size bound with its one older
// file, the time-stamped lines with the repeats counted, and the packet dump.
#include "core/CommLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/CommLogRepeats.h"
#include "core/TimeStamp.h"
#include "platform/FdIo.h"
#include "platform/OwnFile.h"
#include "platform/ProgramInfo.h"
#include "platform/UniqueFd.h"

namespace CommLog {
namespace {

// What the writer knows of the file it wrote last, so that it can tell whether the lines it
// folds still follow the ones it wrote: another writer's line, a removal or a rotation by
// another process means the count would no longer refer to the line above it.
struct CLastFile {
    dev_t device = 0;
    ino_t inode = 0;
    off_t nSize = -1;
    bool IsThere(const struct stat& st) const {
        return st.st_dev == device && st.st_ino == inode && st.st_size == nSize;
    }
};

struct CWriter {
    std::mutex mutex;
    CCommLogRepeats repeats;
    CLastFile last;
    uint64_t nMaxFileBytes = MAX_FILE_BYTES;
};

CWriter& Writer() {
    static CWriter writer;
    return writer;
}

// Opens the log to append to it; at its size bound it first becomes the one older file, and a
// new one is started.
CUniqueFd OpenForLines(const std::string& strPath, size_t nBytes, uint64_t nMaxFileBytes,
                       struct stat& st) {
    CUniqueFd file = OpenOwnFileToAppend(strPath, 0600, st);
    if (!file.IsValid() || static_cast<uint64_t>(st.st_size) + nBytes <= nMaxFileBytes ||
        st.st_size == 0) {
        return file;
    }
    // The folder is the user's own, so nobody else can have put something in the old file's
    // place; the rename replaces what is there, a link included, and follows none.
    if (rename(strPath.c_str(), OlderPath().c_str()) != 0) {
        return CUniqueFd();  // the line is lost rather than the bound
    }
    return OpenOwnFileToAppend(strPath, 0600, st);
}

}  // namespace

std::string Path() {
    const std::string strFolder = GetTempFolder();
    if (strFolder.empty()) {
        return {};
    }
    return strFolder + "PresendoComm.log";
}

std::string OlderPath() {
    const std::string strPath = Path();
    return strPath.empty() ? strPath : strPath + ".1";
}

void Write(const std::string& strMessage) {
    const std::string strPath = Path();
    if (strPath.empty()) {
        return;
    }
    CWriter& writer = Writer();
    std::lock_guard<std::mutex> lock(writer.mutex);
    std::vector<std::string> messages = writer.repeats.Take(strMessage);
    if (messages.empty()) {
        struct stat st {};
        if (lstat(strPath.c_str(), &st) == 0 && writer.last.IsThere(st)) {
            return;  // counted; the count is written with a later line
        }
        writer.repeats.Forget();  // the repeat would follow other lines than the ones it repeats
        messages = writer.repeats.Take(strMessage);
    }
    // The time stamp never follows the locale: the monitor runs in the user's.
    const std::string strStamp = FormatLocalTimeStamp(std::time(nullptr)) + " - ";
    std::string strLines;
    for (const std::string& strOne : messages) {
        strLines += strStamp + strOne + "\n";
    }
    struct stat st {};
    const CUniqueFd file = OpenForLines(strPath, strLines.size(), writer.nMaxFileBytes, st);
    if (!file.IsValid()) {
        writer.repeats.Forget();  // the line is lost
        writer.last = CLastFile();
        return;
    }
    if (!writer.last.IsThere(st)) {
        // A count refers to the lines above it in this file: in a file that is not the one this
        // process left (new, rotated, or written by another process) only this message is
        // written, and the counting starts afresh.
        writer.repeats.Forget();
        writer.repeats.Take(strMessage);
        strLines = strStamp + strMessage + "\n";
    }
    if (!WriteExactly(file.Get(), strLines)) {
        writer.repeats.Forget();  // a line that cannot be written is lost
        writer.last = CLastFile();
        return;
    }
    writer.last.device = st.st_dev;
    writer.last.inode = st.st_ino;
    writer.last.nSize = st.st_size + static_cast<off_t>(strLines.size());
}

void SetMaxFileBytes(uint64_t nBytes) {
    CWriter& writer = Writer();
    std::lock_guard<std::mutex> lock(writer.mutex);
    writer.nMaxFileBytes = nBytes;
}

void DumpPacket(CPacket& packet, uint32_t nCount) {
    constexpr uint32_t kDumpBytes = 200;
    packet.SetLength(nCount);
    packet.Seek(0, CPacket::begin);
    uint8_t bytes[kDumpBytes];
    const uint32_t nRead = packet.Read(bytes, std::min(nCount, kDumpBytes));
    // The dump reads the whole count; only its head is printed.
    packet.Seek(std::min(nCount, packet.GetLength()), CPacket::begin);
    std::string strDump;
    strDump.reserve(nRead * 8);
    for (uint32_t i = 0; i < nRead; ++i) {
        char szByte[16];
        const int32_t nWidened = static_cast<int8_t>(bytes[i]);
        std::snprintf(szByte, sizeof(szByte), "%x", static_cast<unsigned>(nWidened));
        strDump += szByte;
    }
    Write(strDump);
}

}  // namespace CommLog
