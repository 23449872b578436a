// The table engine's window on the file system: every open, read, write, lock, sync, rename and
// close of the engine goes through one table of functions, so that tests can put a failing or
// counting function in the place of any of them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

struct XbFileOps {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
    int (*ftruncate)(int fd, off_t length);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*fstat)(int fd, struct stat* st);
    int (*stat)(const char* path, struct stat* st);
    // fcntl with F_OFD_SETLK, F_OFD_GETLK (and nothing else).
    int (*lock)(int fd, int cmd, struct flock* fl);
    // pread of only what the system's cache holds, without waiting for the disk: fewer bytes,
    // or -1 with EAGAIN, when the cache lacks some. Tells a scan whether the blocks it reads
    // need a read-ahead hint. May be null (every block read then goes through pread and is
    // hinted); a table that replaces pread to inject faults in block reads sets it to null.
    ssize_t (*preadCached)(int fd, void* buf, size_t count, off_t offset);
    // link(2): gives a finished new file its name without replacing a file that has it.
    int (*link)(const char* from, const char* to);
    // fchown(2) and fchmod(2): give a new file that replaces another the old one's owner,
    // group and mode.
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*fchmod)(int fd, mode_t mode);
};

// The functions in use: the POSIX calls unless a test has put others in place.
const XbFileOps& xbFileOps();
// The POSIX calls themselves, for a test's table to hand on to.
const XbFileOps& xbPosixFileOps();
// Puts a table in place for every later call (null: the POSIX calls). The table must outlive its
// use; swap it only while no engine call runs.
void xbSetFileOps(const XbFileOps* ops);

namespace xb {

// Reads up to count bytes at offset, retrying interrupted and partial reads; the number read
// (short only at the end of the file), or -1 with errno set.
ssize_t ReadAt(int fd, void* buf, size_t count, off_t offset);
// Writes all count bytes at offset; 0, or -1 with errno set (ENOSPC for a write that stopped).
int WriteAt(int fd, const void* buf, size_t count, off_t offset);
// True when all count bytes at offset came from the system's cache into buf in one read; false
// (buf then undefined) when the cache lacks some of them, the file ends before, the table has
// no preadCached, or the read failed.
bool ReadCachedAt(int fd, void* buf, size_t count, off_t offset);

}  // namespace xb
