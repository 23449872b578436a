// Where the engine's locks sit: open-file-description byte-range locks (fcntl F_OFD_SETLK) on
// offsets far beyond any real file size, so that they never stand for data and work alike
// between processes and between handles of one process.
//
//   table file
//     kOpenGuard            1 byte   read lock by every shared open, write lock by an exclusive
//                                    open: an exclusive open excludes every other open
//     kLockBase             1 byte   the append lock
//     kLockBase + n         1 byte   the lock of record n (n = 1 .. 2^32 - 1)
//     kLockBase .. +2^32    range    the table lock: the append byte and every record byte
//   memo file
//     kLockBase             1 byte   the memo append lock, held while a memo is written at the
//                                    end and the next-free block is moved on
#pragma once

#include <cstdint>

namespace xb {

constexpr int64_t kLockBase = int64_t{1} << 40;
constexpr int64_t kOpenGuard = kLockBase - 1;
constexpr int64_t kAppendLock = kLockBase;
constexpr int64_t kTableLockLength = (int64_t{1} << 32) + 1;

constexpr int64_t RecordLockOffset(uint32_t recNo) {
    return kLockBase + recNo;
}

}  // namespace xb
