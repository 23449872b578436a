// Opening a lock file with the mode of the folder's writers and the bounded retry of flock().
#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

namespace {

// How often a held lock is tried again while the wait lasts.
constexpr std::chrono::milliseconds kRetry{10};

mode_t LockFileMode(mode_t folderMode, bool bOwnerOnly) {
    mode_t mode = S_IRUSR | S_IWUSR;
    if (!bOwnerOnly && (folderMode & S_IWGRP) != 0) {
        mode |= S_IRGRP | S_IWGRP;
    }
    if (!bOwnerOnly && (folderMode & S_IWOTH) != 0) {
        mode |= S_IROTH | S_IWOTH;
    }
    return mode;
}

}  // namespace

CFileLock::CFileLock(const std::string& strFolder, const char* pszName, bool bOwnerOnly,
                     std::chrono::milliseconds wait) {
    struct stat folderStat {};
    if (stat(strFolder.c_str(), &folderStat) != 0) {
        m_nError = errno;
        return;
    }
    if (!S_ISDIR(folderStat.st_mode)) {
        m_nError = ENOTDIR;
        return;
    }
    const mode_t mode = LockFileMode(folderStat.st_mode, bOwnerOnly);
    const std::string strPath = strFolder + "/" + pszName;
    m_fd.Reset(open(strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!m_fd.IsValid()) {
        m_nError = errno;
        return;
    }
    struct stat st {};
    if (fstat(m_fd.Get(), &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) != mode) {
        (void)fchmod(m_fd.Get(), mode);  // whatever the umask or an earlier version made of it
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (flock(m_fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_nError = errno;
            m_fd.Reset();
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            m_state = State::TimedOut;
            m_nError = EWOULDBLOCK;
            m_fd.Reset();
            return;
        }
        std::this_thread::sleep_for(kRetry);
    }
    m_state = State::Locked;
}
