// Whether the board's table files are safe to serve from: only their owner may write them.
#include "server/data/TableAccess.h"

#include <sys/stat.h>

std::string FirstWritableByOthers(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        // The engine follows a link to its target, so the target's mode is what counts.
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return path;
        }
    }
    return {};
}
