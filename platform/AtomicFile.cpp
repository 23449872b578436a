// The temporary-file-and-rename sequence, with the syncs that make it durable.
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/FdIo.h"
#include "platform/UniqueFd.h"

namespace {

std::string FolderOf(const std::string& strPath) {
    const size_t slash = strPath.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : strPath.substr(0, slash);
}

// A temporary name no other thread or process of this machine uses at the same time.
std::string UniqueTempPath(const std::string& strPath) {
    static std::atomic<unsigned> s_counter{0};
    return strPath + ".tmp." + std::to_string(getpid()) + "." +
           std::to_string(s_counter.fetch_add(1));
}

}  // namespace

bool ReplaceFileAtomically(const std::string& strPath, std::string_view content, mode_t mode,
                           const std::string& strTempPath) {
    const std::string strTemp = strTempPath.empty() ? UniqueTempPath(strPath) : strTempPath;
    if (!strTempPath.empty() && unlink(strTemp.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    CUniqueFd fd(open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.IsValid()) {
        return false;
    }
    // The mode is set explicitly: a writer's umask must not make a shared file unreadable for
    // its readers, nor a private one readable by others.
    const bool bOk = fchmod(fd.Get(), mode) == 0 && WriteExactly(fd.Get(), content) &&
                     fsync(fd.Get()) == 0 && fd.Close() &&
                     rename(strTemp.c_str(), strPath.c_str()) == 0;
    if (!bOk) {
        const int nError = errno;
        unlink(strTemp.c_str());
        errno = nError;
        return false;
    }
    // Past the rename the new file is in place; the folder's sync only makes that durable, so
    // its failure does not undo the replacement.
    const CUniqueFd folder(open(FolderOf(strPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.IsValid()) {
        (void)fsync(folder.Get());
    }
    return true;
}
