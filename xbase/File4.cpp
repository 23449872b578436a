// Plain file access for the error hook's header repair; every failure goes through error4.
#include <cerrno>

#include "xbase/Code4.h"
#include "xbase/ErrorLocations.h"
#include "xbase/ErrorMap.h"
#include "xbase/FileOps.h"

namespace loc = xb::loc;

// The destructor's close result is ignored. file4close sets m_fd to -1 first, so a closed FILE4 is
// never closed twice.
FILE4::~FILE4() {
    if (m_fd >= 0)
        xbFileOps().close(m_fd);
}

// Context and name are stored before any check that can fail, so later errors can name the file. A
// context already in error returns that error without opening. The open is read-write and never
// creates the file.
int file4open(FILE4* file, Code4* c4, const char* name, int doAlloc) {
    (void)doAlloc;  // the name is always copied
    if (file == nullptr || name == nullptr)
        return error4(c4, XB_ERR_NULL_HANDLE, loc::kFileOpenNull);
    file->m_c4 = c4;
    file->m_name = name;
    if (c4 != nullptr && c4->errorCode < 0)
        return c4->errorCode;
    const int fd = xbFileOps().open(name, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return error4(c4, xb::OpenErrorCode(errno), loc::kFileOpen, name);
    file->m_fd = fd;
    return 0;
}

int file4readAll(FILE4* file, long pos, void* buf, unsigned len) {
    if (file == nullptr || file->m_fd < 0 || pos < 0)
        return error4(file ? file->m_c4 : nullptr, XB_ERR_READ, loc::kFileReadNull,
                      file ? file->m_name.c_str() : nullptr);
    if (file->m_c4 != nullptr && file->m_c4->errorCode < 0)
        return file->m_c4->errorCode;
    // ReadAt is short only at the end of the file, so a read that runs past the end reports a read
    // error.
    if (xb::ReadAt(file->m_fd, buf, len, pos) != static_cast<ssize_t>(len))
        return error4(file->m_c4, XB_ERR_READ, loc::kFileRead, file->m_name.c_str());
    return 0;
}

// Returns the size from fstat. On failure it returns whatever error4 returns, in place of a
// length.
long file4len(FILE4* file) {
    if (file == nullptr || file->m_fd < 0)
        return error4(file ? file->m_c4 : nullptr, XB_ERR_READ, loc::kFileLengthNull,
                      file ? file->m_name.c_str() : nullptr);
    struct stat st {};
    if (xbFileOps().fstat(file->m_fd, &st) != 0)
        return error4(file->m_c4, XB_ERR_READ, loc::kFileLength, file->m_name.c_str());
    return static_cast<long>(st.st_size);
}

int file4write(FILE4* file, long pos, const void* buf, unsigned len) {
    if (file == nullptr || file->m_fd < 0 || pos < 0)
        return error4(file ? file->m_c4 : nullptr, XB_ERR_WRITE, loc::kFileWriteNull,
                      file ? file->m_name.c_str() : nullptr);
    if (file->m_c4 != nullptr && file->m_c4->errorCode < 0)
        return file->m_c4->errorCode;
    // The errno is mapped through WriteErrorCode, so ENOMEM reports as a memory error and
    // everything else as a write error.
    if (xb::WriteAt(file->m_fd, buf, len, pos) != 0)
        return error4(file->m_c4, xb::WriteErrorCode(errno), loc::kFileWrite, file->m_name.c_str());
    return 0;
}

int file4close(FILE4* file) {
    if (file == nullptr)
        return error4(nullptr, XB_ERR_NULL_HANDLE, loc::kFileCloseNull);
    if (file->m_fd < 0)
        return 0;
    // m_fd is cleared before close, so even after a failed close the destructor has no descriptor
    // left to close.
    const int fd = file->m_fd;
    file->m_fd = -1;
    if (xbFileOps().close(fd) != 0)
        return error4(file->m_c4, XB_ERR_CLOSE, loc::kFileClose, file->m_name.c_str());
    return 0;
}
