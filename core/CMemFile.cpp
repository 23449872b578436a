// The in-memory byte file under a packet body.
#include "core/CMemFile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

// A grow step of 0 would divide by zero in EnsureCapacity, so it becomes 1024.
CMemFile::CMemFile(uint32_t nGrowBytes) : m_nGrowBytes(nGrowBytes == 0 ? 1024 : nGrowBytes) {}

bool CMemFile::EnsureCapacity(uint64_t nEnd) {
    if (nEnd <= m_nBufferSize) {
        return true;
    }
    // The capacity is rounded up to whole steps: nEnd 2500 with a step of 1024 gives 3 steps, so
    // 3072 bytes.
    const uint64_t nSteps = (nEnd + m_nGrowBytes - 1) / m_nGrowBytes;
    const uint64_t nNewSize = nSteps * m_nGrowBytes;
    // The sum is done in 64 bits, so a request past 4 GiB is caught here instead of wrapping in 32
    // bits.
    if (nNewSize > UINT32_MAX) {
        m_bFailed = true;
        return false;
    }
    try {
        // The visible capacity moves in grow steps, the allocation by doubling: many small
        // steps then cost one copy each time the allocation doubles, not one per step.
        if (nNewSize > m_buffer.capacity()) {
            m_buffer.reserve(
                std::max<uint64_t>(nNewSize, 2 * static_cast<uint64_t>(m_buffer.capacity())));
        }
        // A throw leaves m_nBufferSize unchanged, because it is set only after the resize
        // succeeds.
        m_buffer.resize(nNewSize);
    } catch (const std::bad_alloc&) {
        m_bFailed = true;
        return false;
    } catch (const std::length_error&) {
        m_bFailed = true;
        return false;
    }
    m_nBufferSize = static_cast<uint32_t>(nNewSize);
    return true;
}

uint32_t CMemFile::Seek(int64_t nOffset, SeekPosition nFrom) {
    int64_t nBase = 0;
    if (nFrom == current) {
        nBase = m_nPosition;
    } else if (nFrom == end) {
        nBase = m_nFileSize;
    }
    const int64_t nTarget = nBase + nOffset;
    // A target out of range leaves the position as it was: Seek(-5, begin) keeps the current
    // position.
    if (nTarget >= 0 && nTarget <= static_cast<int64_t>(UINT32_MAX)) {
        m_nPosition = static_cast<uint32_t>(nTarget);
    }
    return m_nPosition;
}

void CMemFile::ReleaseAbove(uint32_t nKeptBytes) {
    if (m_nBufferSize <= nKeptBytes) {
        return;
    }
    // Swapping with an empty vector frees the allocation itself, which clear would keep. Length
    // and position are reset because the bytes are gone.
    std::vector<uint8_t>().swap(m_buffer);
    m_nBufferSize = 0;
    m_nFileSize = 0;
    m_nPosition = 0;
}

void CMemFile::SetLength(uint32_t nNewLength) {
    if (!EnsureCapacity(nNewLength)) {
        return;
    }
    m_nFileSize = nNewLength;
    m_nPosition = std::min(m_nPosition, nNewLength);
}

uint32_t CMemFile::Read(void* pDest, uint32_t nCount) {
    // A position at or past the length reads nothing and stays where it is.
    if (pDest == nullptr || m_nPosition >= m_nFileSize) {
        return 0;
    }
    const uint32_t nRead = std::min(nCount, m_nFileSize - m_nPosition);
    if (nRead != 0) {
        std::memcpy(pDest, m_buffer.data() + m_nPosition, nRead);
    }
    m_nPosition += nRead;
    return nRead;
}

void CMemFile::WriteGrowing(const void* pSource, uint32_t nCount) {
    if (nCount == 0 || pSource == nullptr) {
        return;
    }
    // A 64-bit end keeps a position near UINT32_MAX from wrapping past the capacity check.
    const uint64_t nEnd = static_cast<uint64_t>(m_nPosition) + nCount;
    if (!EnsureCapacity(nEnd)) {
        return;
    }
    std::memcpy(m_buffer.data() + m_nPosition, pSource, nCount);
    m_nPosition = static_cast<uint32_t>(nEnd);
    m_nFileSize = std::max(m_nFileSize, m_nPosition);
}

uint8_t* CMemFile::GetBuffer(uint32_t nCount) {
    // A request for 0 bytes on a new file passes EnsureCapacity with no buffer at all, so the size
    // test returns nullptr instead of a pointer into empty storage.
    if (!EnsureCapacity(static_cast<uint64_t>(m_nPosition) + nCount) || m_nBufferSize == 0) {
        return nullptr;
    }
    return m_buffer.data() + m_nPosition;
}
