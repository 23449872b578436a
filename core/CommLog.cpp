// Writing the communication log: its path, the private-file check, the time-stamped line and
// the packet dump.
#include "core/CommLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/TimeStamp.h"
#include "platform/FdIo.h"
#include "platform/ProgramInfo.h"
#include "platform/UniqueFd.h"

namespace CommLog {
namespace {

// Whether the open file is a regular file of this user that nobody else may write: only such a
// file may receive the log's lines (another user's file, planted in a shared folder, would get
// them, and could have them read or rewritten).
bool IsOwnPrivateFile(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::mutex& CommLogMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string Path() {
    const std::string strFolder = GetTempFolder();
    if (strFolder.empty()) {
        return {};
    }
    return strFolder + "PresendoComm.log";
}

void Write(const std::string& strMessage) {
    const std::string strPath = Path();
    if (strPath.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(CommLogMutex());
    // The time stamp never follows the locale: the monitor runs in the user's.
    const std::string strLine =
        FormatLocalTimeStamp(std::time(nullptr)) + " - " + strMessage + "\n";
    // The file lies in a temporary folder that may be shared: never through a symlink, and
    // non-blocking, so that a FIFO planted in its place cannot hold the thread in open().
    const CUniqueFd file(open(strPath.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                              0600));
    if (!file.IsValid() || !IsOwnPrivateFile(file.Get())) {
        return;  // the line is lost
    }
    (void)WriteExactly(file.Get(), strLine);  // a line that cannot be written is lost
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
