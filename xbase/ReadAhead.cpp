// The read-ahead block of an open table: block reads from the cache or the file, and the hints.
#include "xbase/ReadAhead.h"

#include <algorithm>
#include <cstring>

#include "xbase/Code4Impl.h"
#include "xbase/FileOps.h"

namespace xb {

namespace {

// Scans read records in blocks of about this size, so that a scan costs one read per block.
constexpr size_t kReadAheadBytes = 64 * 1024;
// One hint asks for this many blocks after the one just read, so that a long scan hands the
// background reader one job per this many blocks, not one per block.
constexpr size_t kHintBlocks = 16;

}  // namespace

void CReadAhead::Reset(uint32_t recordLength) {
    m_recordLength = std::max<uint32_t>(1, recordLength);
    const size_t perBlock = std::max<size_t>(1, kReadAheadBytes / m_recordLength);
    const size_t bytes = perBlock * m_recordLength;
    if (bytes != m_blockBytes)
        m_block.reset();
    m_blockBytes = bytes;
    m_count = 0;
}

const char* CReadAhead::Find(uint32_t recNo) const {
    return Holds(recNo) ? m_block.get() + size_t{recNo - m_first} * m_recordLength : nullptr;
}

void CReadAhead::Update(uint32_t recNo, const char* record) {
    if (Holds(recNo))
        std::memcpy(m_block.get() + size_t{recNo - m_first} * m_recordLength, record,
                    m_recordLength);
}

bool CReadAhead::Load(int fd, off_t pos, uint32_t recNo, uint32_t remaining, Code4::Impl& io) {
    const size_t len = m_recordLength;
    if (!m_block)
        m_block = std::make_unique_for_overwrite<char[]>(m_blockBytes);
    const uint32_t want = std::min<uint32_t>(static_cast<uint32_t>(m_blockBytes / len), remaining);
    // A block that the system's cache holds is taken from it at once, and the scan then needs
    // no hint: the hint costs the background reader a job and a wake-up per block, which for a
    // table in memory buys nothing.
    const bool bCached = ReadCachedAt(fd, m_block.get(), want * len, pos);
    const ssize_t got =
        bCached ? static_cast<ssize_t>(want * len) : ReadAt(fd, m_block.get(), want * len, pos);
    m_first = recNo;
    m_count = got < 0 ? 0 : static_cast<uint32_t>(static_cast<size_t>(got) / len);
    if (m_count == 0)
        return false;
    // The hint asks for the blocks after this one, kHintBlocks at a time: the first goes out at
    // the first block that was not in the cache, the next ones whenever the scan reaches the
    // last block the previous one asked for.
    const off_t blockEnd = pos + static_cast<off_t>(want * len);
    if ((!bCached || m_hintedTo != 0) && m_count == want && want < remaining &&
        blockEnd >= m_hintedTo) {
        const size_t hint =
            std::min<size_t>(size_t{remaining - want} * len, kHintBlocks * want * len);
        io.PostReadAhead(fd, blockEnd, hint);
        m_hintedTo = blockEnd + static_cast<off_t>(hint);
    }
    return true;
}

}  // namespace xb
