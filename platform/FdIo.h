// Whole transfers on file descriptors: read or write exactly N bytes across short transfers and
// signals, and read a small file whole with a cap on its size.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

// Reads exactly nCount bytes into pData. False on an error (errno tells) or when the input ends
// first (errno 0); the bytes read before stay in pData. Uses only read(), so it may run between
// fork and exec.
bool ReadExactly(int fd, void* pData, size_t nCount);
// The same at file offset nOffset (pread), leaving the file position where it is.
bool ReadExactlyAt(int fd, void* pData, size_t nCount, off_t nOffset);
// Writes exactly nCount bytes. False on an error (errno tells) or when a write takes nothing
// (errno EIO). Uses only write(), so it may run between fork and exec.
bool WriteExactly(int fd, const void* pData, size_t nCount);
inline bool WriteExactly(int fd, std::string_view text) {
    return WriteExactly(fd, text.data(), text.size());
}

enum class CappedRead {
    Whole,     // the input ended within the cap
    TooLarge,  // more than the cap is there: the content holds the first nCap bytes
    Failed     // no such file, or a read error (errno tells)
};
// Reads the descriptor to its end into content, at most nCap bytes.
CappedRead ReadAllCapped(int fd, size_t nCap, std::string& content);
// Opens strPath for reading (close-on-exec, with nOpenFlags added) and reads it as
// ReadAllCapped does.
CappedRead ReadSmallFile(const std::string& strPath, size_t nCap, std::string& content,
                         int nOpenFlags = O_NOFOLLOW);
