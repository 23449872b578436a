// The commit marker and the renames of a table's switch to its packed pair.
#include "xbase/MemoSwitch.h"

#include <fcntl.h>

#include <cerrno>

#include "xbase/FileHandle.h"
#include "xbase/FileOps.h"

namespace xb {

std::string PackedPath(const std::string& path) {
    return path + ".pack";
}

std::string SwitchMarkerPath(const std::string& tablePath) {
    return tablePath + ".switch";
}

bool SwitchPending(const std::string& tablePath) {
    struct stat st {};
    return xbFileOps().stat(SwitchMarkerPath(tablePath).c_str(), &st) == 0;
}

void SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // The folder keeps its trailing slash: "data/t.dbf" gives "data/", and a bare name such as
    // "t.dbf" gives ".", the current folder.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int dirFd = xbFileOps().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dirFd >= 0) {
        xbFileOps().fsync(dirFd);
        xbFileOps().close(dirFd);
    }
}

int CommitSwitch(const std::string& tablePath) {
    const std::string marker = SwitchMarkerPath(tablePath);
    // O_EXCL makes the call fail with EEXIST when a marker is already there, so a commit never
    // succeeds over the marker of another switch.
    const int fd = xbFileOps().open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    CFileHandle file(fd);
    if (xbFileOps().fsync(fd) != 0) {
        // errno is kept across Close and unlink, which may change it, so the caller sees the error
        // of the fsync.
        const int err = errno;
        file.Close();
        xbFileOps().unlink(marker.c_str());
        errno = err;
        return -1;
    }
    file.Close();
    // The marker's name reaches the disk only with the folder's sync; from then on the switch
    // counts as committed.
    SyncFolderOf(tablePath);
    return 0;
}

int CompleteSwitch(const std::string& tablePath, const std::string& memoPath) {
    // The memo file goes first, then the table. ENOENT means that name was already moved by an
    // earlier, interrupted completion, so running this again after a crash goes on from where it
    // stopped.
    for (const std::string* path : {&memoPath, &tablePath}) {
        if (xbFileOps().rename(PackedPath(*path).c_str(), path->c_str()) != 0 && errno != ENOENT)
            return -1;
    }
    // The marker goes last: until it is gone, whoever finds it redoes the renames.
    if (xbFileOps().unlink(SwitchMarkerPath(tablePath).c_str()) != 0 && errno != ENOENT)
        return -1;
    SyncFolderOf(tablePath);
    return 0;
}

void DropUnfinished(const std::string& tablePath, const std::string& memoPath) {
    xbFileOps().unlink(PackedPath(memoPath).c_str());
    xbFileOps().unlink(PackedPath(tablePath).c_str());
}

}  // namespace xb
