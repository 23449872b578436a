// Opening a log file by name for appending, in a folder where someone else may have planted
// something in its place: only a regular file of this user that nobody else may write is used.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/UniqueFd.h"

// Whether the open file is a regular file of the effective user that group and others may not
// write; st receives its status either way (zeroed when fstat fails).
bool IsOwnUnsharedRegularFile(int fd, struct stat& st);

// Opens strPath to append to it, created with `mode` when missing: never through a symbolic
// link and without blocking, so that a FIFO in its place cannot hold the caller in open() or
// write(). The descriptor is given only when IsOwnUnsharedRegularFile holds for the file
// (st then holds its status); otherwise it is closed and the result is invalid.
CUniqueFd OpenOwnFileToAppend(const std::string& strPath, mode_t mode, struct stat& st);
