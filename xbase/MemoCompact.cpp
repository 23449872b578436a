// Copying live memos into a compacted memo file, in bounded pieces.
#include "xbase/MemoCompact.h"

#include <algorithm>
#include <cerrno>

#include "platform/Endian.h"
#include "xbase/Code4.h"
#include "xbase/ErrorMap.h"
#include "xbase/FileOps.h"
#include "xbase/MemoFormat.h"

namespace xb {

namespace {

// A memo is copied this many bytes at a time, so that an 8 MiB text never sits in memory whole.
constexpr size_t kCopyPiece = 1024 * 1024;

// The length that the memo at block states, believed only as far as the file reaches.
bool MemoLength(int fd, off_t size, uint32_t blockSize, uint32_t block, uint64_t& length) {
    const uint64_t pos = uint64_t{block} * blockSize;
    if (block < FirstMemoBlock(blockSize) || pos + kMemoBlockHeaderSize > uint64_t(size))
        return false;
    uint8_t header[kMemoBlockHeaderSize];
    if (ReadAt(fd, header, sizeof header, static_cast<off_t>(pos)) !=
        static_cast<ssize_t>(sizeof header))
        return false;
    length = DecodeBE32(header + 4);
    return pos + kMemoBlockHeaderSize + length <= uint64_t(size);
}

}  // namespace

CMemoCompactor::CMemoCompactor(int fromFd, off_t fromSize, uint32_t blockSize, int toFd)
    : m_fromFd(fromFd),
      m_fromSize(fromSize),
      m_blockSize(blockSize),
      m_toFd(toFd),
      m_nextFree(FirstMemoBlock(blockSize)) {}

bool CMemoCompactor::Span(int fd, off_t size, uint32_t blockSize, uint32_t block, uint64_t& bytes) {
    bytes = 0;
    uint64_t length = 0;
    if (block == 0)
        return true;
    if (!MemoLength(fd, size, blockSize, block, length))
        return false;
    bytes = (kMemoBlockHeaderSize + length + blockSize - 1) / blockSize * blockSize;
    return true;
}

int CMemoCompactor::Copy(uint32_t block, uint32_t& newBlock) {
    newBlock = 0;
    if (block == 0)
        return 0;
    uint64_t length = 0;
    if (!MemoLength(m_fromFd, m_fromSize, m_blockSize, block, length))
        return XB_ERR_READ;
    const uint64_t bytes = kMemoBlockHeaderSize + length;
    const uint64_t blocks = (bytes + m_blockSize - 1) / m_blockSize;
    if (m_nextFree + blocks > UINT32_MAX)
        return XB_ERR_WRITE;
    // The block header and the text as they are: the type stays what its writer gave it.
    const uint64_t from = uint64_t{block} * m_blockSize;
    const uint64_t to = m_nextFree * m_blockSize;
    m_buffer.resize(std::min<uint64_t>(bytes, kCopyPiece));
    for (uint64_t done = 0; done < bytes;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - done, m_buffer.size()));
        if (ReadAt(m_fromFd, m_buffer.data(), n, static_cast<off_t>(from + done)) !=
            static_cast<ssize_t>(n))
            return XB_ERR_READ;
        if (WriteAt(m_toFd, m_buffer.data(), n, static_cast<off_t>(to + done)) != 0)
            return WriteErrorCode(errno);
        done += n;
    }
    newBlock = static_cast<uint32_t>(m_nextFree);
    m_nextFree += blocks;
    return 0;
}

int CMemoCompactor::Finish() {
    std::vector<uint8_t> header(kMemoHeaderSize, 0);
    EncodeBE32(header.data() + kMemoOffsetNextFree, static_cast<uint32_t>(m_nextFree));
    EncodeBE16(header.data() + kMemoOffsetBlockSize, static_cast<uint16_t>(m_blockSize));
    // Every memo ends with its last block whole, as the engine writes them; the cut also gives
    // the zeros after the last text.
    if (WriteAt(m_toFd, header.data(), header.size(), 0) != 0 ||
        xbFileOps().ftruncate(m_toFd, static_cast<off_t>(m_nextFree * m_blockSize)) != 0 ||
        xbFileOps().fsync(m_toFd) != 0)
        return WriteErrorCode(errno);
    return 0;
}

}  // namespace xb
