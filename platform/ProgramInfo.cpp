// Program path, per-user temporary folder and the system dir.
#include "platform/ProgramInfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

std::string GetProgramPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buf, static_cast<size_t>(n));
}

std::string GetTempFolder() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && *tmpdir != '\0') {
        std::string folder = tmpdir;
        if (folder.back() != '/') {
            folder += '/';
        }
        return folder;
    }
    const uid_t uid = geteuid();
    const std::string folder = "/tmp/presendo-" + std::to_string(uid);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    // A folder in the shared /tmp may have been planted by someone else: use it only when it is
    // a real directory of ours that nobody else can write to.
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return {};
    }
    return folder + "/";
}

std::string GetSystemDir() {
    const char* dir = std::getenv("PRESENDO_SYSTEM_DIR");
    std::string folder = (dir != nullptr && *dir != '\0') ? dir : "/var/lib/presendo";
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}
