// What must not have changed for a descriptor kept from an earlier open to stand for the file a
// name gives now: the same file (device, inode) with the same mode and owner.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace xb {

struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;

    static FileIdentity Of(const struct stat& st) {
        return FileIdentity{st.st_dev, st.st_ino, st.st_mode, st.st_uid};
    }
    bool operator==(const FileIdentity&) const = default;
};

}  // namespace xb
