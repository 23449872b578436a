// The read-ahead block of an open table: a scan reads its records a block at a time, one read
// per block, and the blocks after one the system's cache lacked are asked of the kernel in the
// background while the caller works on the current one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "xbase/Code4.h"

namespace xb {

class CReadAhead {
public:
    // Sizes the block for records of this length and forgets what it held. The memory is taken
    // at the first block read, so that an open that reads no block costs none.
    void Reset(uint32_t recordLength);
    // Forgets the records it holds (they may have changed in the file) and the hints given.
    void Invalidate() {
        m_count = 0;
        m_hintedTo = 0;
    }
    // A new scan asks for its blocks again.
    void RestartHints() { m_hintedTo = 0; }
    // The bytes of record recNo when the block holds it, else null.
    const char* Find(uint32_t recNo) const;
    // Keeps the block true to a record the table just wrote or read afresh.
    void Update(uint32_t recNo, const char* record);
    // Reads the block that starts at record recNo (at file offset pos), of at most remaining
    // records; false when not even one record could be read.
    bool Load(int fd, off_t pos, uint32_t recNo, uint32_t remaining, Code4::Impl& io);
    // The size of one block: the most bytes a scan or a copy reads at once.
    size_t BlockBytes() const { return m_blockBytes; }

private:
    bool Holds(uint32_t recNo) const {
        return m_count != 0 && recNo >= m_first && recNo - m_first < m_count;
    }

    uint32_t m_recordLength = 1;
    size_t m_blockBytes = 0;
    std::unique_ptr<char[]> m_block;
    uint32_t m_first = 0;
    uint32_t m_count = 0;
    // The end (file offset) of the bytes that hints have asked for since the block was last
    // invalidated.
    off_t m_hintedTo = 0;
};

}  // namespace xb
