// Byte-range locks of the engine (see LockLayout.h for where they sit).
#pragma once

#include <cstdint>
#include <string>

class Code4;

namespace xb {

enum class LockResult { Taken, Busy, Failed };

// One attempt at an open-file-description lock; write = exclusive, else shared.
LockResult TryLockRange(int fd, bool write, int64_t start, int64_t length);
// Releases the range; 0 or -1 with errno set.
int UnlockRange(int fd, int64_t start, int64_t length);
// Takes the lock, trying c4->lockAttempts times with c4->lockDelayMs between the tries while
// another holder has it; 0, or the XB_ERR_LOCK of error4 (naming path) when it stays busy or the
// system refuses it.
int LockWithRetry(Code4* c4, int fd, bool write, int64_t start, int64_t length,
                  const std::string& path, long location);

}  // namespace xb
