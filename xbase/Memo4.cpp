// Memo file access: plain reads by block number, appends under the memo append lock.
#include "xbase/Memo4.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/Endian.h"
#include "xbase/Code4.h"
#include "xbase/ErrorLocations.h"
#include "xbase/ErrorMap.h"
#include "xbase/LockLayout.h"
#include "xbase/Locks.h"
#include "xbase/MemoFormat.h"
#include "xbase/RangeLockGuard.h"

namespace xb {

// Names the record in error messages; recNo 7 gives "Record 7".
std::string MemoRecordText(long recNo) {
    return "Record " + std::to_string(recNo);
}

int CMemo4::Open(bool bExclusive) {
    (void)bExclusive;
    // When write access is refused (EACCES or EROFS), the file is retried read-only, and
    // m_bReadOnly then makes Write refuse. Any other errno goes straight to OpenErrorCode.
    int fd = xbFileOps().open(m_strPath.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        fd = xbFileOps().open(m_strPath.c_str(), O_RDONLY | O_CLOEXEC, 0);
        m_bReadOnly = fd >= 0;
    }
    if (fd < 0)
        return error4(m_c4, OpenErrorCode(errno), loc::kMemoOpen, m_strPath.c_str());
    // m_file takes ownership here. The header is read only after this, so a header error still
    // leaves the descriptor held in m_file.
    m_file = CFileHandle(fd);
    // Without it the descriptor is simply never kept for a later open.
    if (struct stat st{}; xbFileOps().fstat(fd, &st) == 0)
        m_identity = FileIdentity::Of(st);
    return ReadHeader();
}

int CMemo4::ReadHeader() {
    // Reads through the end of the 16-bit block size field, so a shorter file is not a memo file.
    // A block size of 0 is rejected because block numbers are multiplied by it and divided by it.
    uint8_t header[kMemoOffsetBlockSize + 2];
    const ssize_t got = ReadAt(m_file.Get(), header, sizeof header, 0);
    if (got < 0)
        return error4(m_c4, XB_ERR_READ, loc::kMemoOpenRead, m_strPath.c_str());
    if (got < static_cast<ssize_t>(sizeof header))
        return error4(m_c4, XB_ERR_NOT_DATA, loc::kMemoOpenShort, m_strPath.c_str());
    m_blockSize = DecodeBE16(header + kMemoOffsetBlockSize);
    if (m_blockSize == 0)
        return error4(m_c4, XB_ERR_NOT_DATA, loc::kMemoOpenBlockSize, m_strPath.c_str());
    return 0;
}

int CMemo4::Create() {
    // O_EXCL means an existing file is never overwritten.
    const int fd = xbFileOps().open(m_strPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return error4(m_c4, CreateErrorCode(errno), loc::kMemoCreate, m_strPath.c_str());
    m_file = CFileHandle(fd);
    m_blockSize = kMemoBlockSize;
    if (struct stat st{}; xbFileOps().fstat(fd, &st) == 0)
        m_identity = FileIdentity::Of(st);
    // The header is zero apart from the next-free block, which points past the header, and the
    // block size.
    std::vector<uint8_t> header(kMemoHeaderSize, 0);
    EncodeBE32(header.data() + kMemoOffsetNextFree, FirstMemoBlock(m_blockSize));
    EncodeBE16(header.data() + kMemoOffsetBlockSize, static_cast<uint16_t>(m_blockSize));
    // The errno is mapped before Remove runs, because Remove's close and unlink can change errno.
    // Remove closes and unlinks the half-made file.
    if (WriteAt(fd, header.data(), header.size(), 0) != 0) {
        const int code = WriteErrorCode(errno);
        Remove();
        return error4(m_c4, code, loc::kMemoCreateWrite, m_strPath.c_str());
    }
    return 0;
}

int CMemo4::Sync() {
    return xbFileOps().fsync(m_file.Get());
}

void CMemo4::Remove() {
    m_file.Close();
    xbFileOps().unlink(m_strPath.c_str());
}

// Block 0 means no memo: the text is empty and the result is 0. Each offset is checked against the
// file's current size before it is read.
int CMemo4::Read(uint32_t block, std::string& text, long recNo) {
    text.clear();
    if (block == 0)
        return 0;
    if (int rc = EnsureHeader(); rc < 0)
        return rc;
    const std::string record = MemoRecordText(recNo);
    struct stat st {};
    if (xbFileOps().fstat(m_file.Get(), &st) != 0)
        return error4(m_c4, XB_ERR_READ, loc::kMemoReadSize, m_strPath.c_str(), record.c_str());
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Example: block 8 with a block size of 64 starts at byte 512. Blocks below FirstMemoBlock lie
    // in the file header and are refused.
    const uint64_t pos = uint64_t{block} * m_blockSize;
    if (block < FirstMemoBlock(m_blockSize) || pos + kMemoBlockHeaderSize > size)
        return error4(m_c4, XB_ERR_READ, loc::kMemoReadBlockRange, m_strPath.c_str(),
                      record.c_str());
    uint8_t blockHeader[kMemoBlockHeaderSize];
    if (ReadAt(m_file.Get(), blockHeader, sizeof blockHeader, static_cast<off_t>(pos)) !=
        static_cast<ssize_t>(sizeof blockHeader))
        return error4(m_c4, XB_ERR_READ, loc::kMemoReadBlockHeader, m_strPath.c_str(),
                      record.c_str());
    const uint64_t length = DecodeBE32(blockHeader + 4);
    // The length comes from the file: it is believed only as far as the file reaches.
    if (pos + kMemoBlockHeaderSize + length > size)
        return error4(m_c4, XB_ERR_READ, loc::kMemoReadLength, m_strPath.c_str(), record.c_str());
    // On a failed text read the text is cleared, so the caller never sees part of a memo.
    text.resize(length);
    if (length != 0 &&
        ReadAt(m_file.Get(), text.data(), length, static_cast<off_t>(pos + kMemoBlockHeaderSize)) !=
            static_cast<ssize_t>(length)) {
        text.clear();
        return error4(m_c4, XB_ERR_READ, loc::kMemoReadText, m_strPath.c_str(), record.c_str());
    }
    return 0;
}

// Empty text stores no memo and leaves block at 0, which Read turns back into an empty text. The
// size limit keeps the block header plus the text within the 32-bit length field.
int CMemo4::Write(std::string_view text, uint32_t& block) {
    block = 0;
    if (text.empty())
        return 0;
    if (m_bReadOnly)
        return error4(m_c4, XB_ERR_WRITE, loc::kMemoWriteReadOnly, m_strPath.c_str());
    if (text.size() > UINT32_MAX - kMemoBlockHeaderSize)
        return error4(m_c4, XB_ERR_MEMORY, loc::kMemoWriteTooLong, m_strPath.c_str());
    if (int rc = EnsureHeader(); rc < 0)
        return rc;
    const int fd = m_file.Get();
    // The lock is taken with retries before the guard exists. From here on, every early return
    // gives the lock back through the guard.
    if (int rc = LockWithRetry(m_c4, fd, true, kAppendLock, 1, m_strPath, loc::kMemoWriteLock);
        rc < 0)
        return rc;
    // A failed write's error goes out first, then the lock is given back; only a write that
    // worked reports a failed unlock.
    CRangeLockGuard appendLock(fd, kAppendLock, 1);
    // The next-free block is read only under the append lock, so two writers holding this lock in
    // turn never get the same start block.
    uint8_t next[4];
    if (ReadAt(fd, next, sizeof next, 0) != static_cast<ssize_t>(sizeof next))
        return error4(m_c4, XB_ERR_READ, loc::kMemoWriteReadNext, m_strPath.c_str());
    // A next-free block inside the header is damage; new memos start after the header.
    const uint64_t start = std::max<uint64_t>(DecodeBE32(next), FirstMemoBlock(m_blockSize));
    const uint64_t bytes = kMemoBlockHeaderSize + text.size();
    // Rounds up to whole blocks. Example: a block size of 64 and 100 bytes including the block
    // header give 2 blocks, zero-padded to 128 bytes.
    const uint64_t blocks = (bytes + m_blockSize - 1) / m_blockSize;
    // The new next-free block must still fit the header's 32-bit field.
    if (start + blocks > UINT32_MAX)
        return error4(m_c4, XB_ERR_WRITE, loc::kMemoWriteFull, m_strPath.c_str());
    std::vector<uint8_t> data(blocks * m_blockSize, 0);
    EncodeBE32(data.data(), kMemoTypeText);
    EncodeBE32(data.data() + 4, static_cast<uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), data.begin() + kMemoBlockHeaderSize);
    uint8_t newNext[4];
    EncodeBE32(newNext, static_cast<uint32_t>(start + blocks));
    // The text first, then the header that hands its blocks out: a crash in between
    // leaves blocks that the next memo simply writes over.
    if (WriteAt(fd, data.data(), data.size(), static_cast<off_t>(start * m_blockSize)) != 0 ||
        WriteAt(fd, newNext, sizeof newNext, 0) != 0)
        return error4(m_c4, WriteErrorCode(errno), loc::kMemoWrite, m_strPath.c_str());
    // block is set only after both writes have worked; on any failure it stays 0.
    block = static_cast<uint32_t>(start);
    // Releasing here, instead of in the guard, lets a failed unlock be reported. By then the memo
    // is already written and block is set.
    if (appendLock.Release() != 0)
        return error4(m_c4, XB_ERR_UNLOCK, loc::kMemoWriteUnlock, m_strPath.c_str());
    return 0;
}

}  // namespace xb
