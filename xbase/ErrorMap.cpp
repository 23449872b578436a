// errno to engine error codes.
#include "xbase/ErrorMap.h"

#include <cerrno>

#include "xbase/Code4.h"

namespace xb {

// Sorts an errno from opening an existing file into a missing path or folder part, refused access,
// an exhausted descriptor table, or no memory. Every other errno becomes the general open error.
int OpenErrorCode(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return XB_ERR_FILE_FIND;
        case EACCES:
        case EPERM:
        case EROFS:
        case ETXTBSY:
            return XB_ERR_PERMISSION;
        case EMFILE:
        case ENFILE:
            return XB_ERR_FILE_COUNT;
        case ENOMEM:
            return XB_ERR_MEMORY;
        default:
            return XB_ERR_OPEN;
    }
}

// An exclusive create's EEXIST falls to the default, so an existing file reports the general
// create error. A full disk or quota reports as a write error.
int CreateErrorCode(int err) {
    switch (err) {
        case ENOSPC:
        case EDQUOT:
            return XB_ERR_WRITE;
        case EMFILE:
        case ENFILE:
            return XB_ERR_FILE_COUNT;
        case ENOMEM:
            return XB_ERR_MEMORY;
        default:
            return XB_ERR_CREATE;
    }
}

// Any errno but ENOMEM is a write error, including the ENOSPC that WriteAt sets for a stopped
// write.
int WriteErrorCode(int err) {
    return err == ENOMEM ? XB_ERR_MEMORY : XB_ERR_WRITE;
}

}  // namespace xb
