// The checked open of a log file: no link followed, no wait on a FIFO, only the user's own file.
#include "platform/OwnFile.h"

#include <fcntl.h>
#include <unistd.h>

bool IsOwnUnsharedRegularFile(int fd, struct stat& st) {
    if (fstat(fd, &st) != 0) {
        st = {};
        return false;
    }
    // Another user's file, planted in a shared folder, would get the lines and could have them
    // read or rewritten; a file that others may write could be rewritten behind the writer.
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

CUniqueFd OpenOwnFileToAppend(const std::string& strPath, mode_t mode, struct stat& st) {
    CUniqueFd fd(open(strPath.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
    if (!fd.IsValid() || !IsOwnUnsharedRegularFile(fd.Get(), st)) {
        return CUniqueFd();
    }
    return fd;
}
