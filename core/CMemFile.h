// A growable in-memory byte file with a length and a current position: the storage under a
// packet body.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

// The file owns its bytes. Its capacity (what GetCapacity reports) grows in whole grow steps
// and never shrinks; the allocation under it grows geometrically, so building a large file
// with many small writes costs linear time. Length and position are unsigned 32-bit values.
//
// When room cannot be had (a file beyond 4 GiB, or no memory), Write, SetLength and GetBuffer
// change nothing; GetBuffer then returns nullptr. Nothing is thrown, but the file remembers it
// (HasFailed) until ClearFailure: a file that missed a write is not whole and must not be used
// as if it were.
class CMemFile {
public:
    enum SeekPosition { begin = 0, current = 1, end = 2 };

    explicit CMemFile(uint32_t nGrowBytes = 1024);
    virtual ~CMemFile() = default;
    CMemFile(const CMemFile&) = delete;
    CMemFile& operator=(const CMemFile&) = delete;

    // Moves the position to offset from the origin and returns the new position. A target
    // before the start or beyond 32 bits leaves the position where it was. The position may lie
    // beyond the length: reads there give nothing, a write there extends the file.
    uint32_t Seek(int64_t nOffset, SeekPosition nFrom);
    uint32_t GetPosition() const { return m_nPosition; }
    uint32_t GetLength() const { return m_nFileSize; }
    // Sets the length, growing the capacity as needed; a position beyond a smaller new length
    // is pulled back to it. Bytes between the old and a larger new length are undefined.
    void SetLength(uint32_t nNewLength);
    // Copies at most nCount bytes from the position, never beyond the length, advances the
    // position by the bytes copied and returns their number (0 at or past the length).
    uint32_t Read(void* pDest, uint32_t nCount);
    // Copies nCount bytes to the position, growing as needed, advances the position; the length
    // becomes the larger of the old length and the new position.
    // Inline for the common case of a write that fits: a large reply is built from many small
    // fields, and a call per field cost more than the copy.
    void Write(const void* pSource, uint32_t nCount) {
        if (nCount != 0 && pSource != nullptr &&
            static_cast<uint64_t>(m_nPosition) + nCount <= m_nBufferSize) {
            std::memcpy(m_buffer.data() + m_nPosition, pSource, nCount);
            m_nPosition += nCount;
            m_nFileSize = std::max(m_nFileSize, m_nPosition);
            return;
        }
        WriteGrowing(pSource, nCount);
    }
    // Makes room for at least nCount bytes from the position and returns the address of the byte
    // at the position; length and position stay as they are. nullptr when the room cannot be
    // had. The address is valid until the next operation that grows the file.
    uint8_t* GetBuffer(uint32_t nCount);

    // Whether a write, a length or a buffer could not be had since the last ClearFailure.
    bool HasFailed() const { return m_bFailed; }
    void ClearFailure() { m_bFailed = false; }

    // Empties the file and gives its buffer back when the capacity is above nKeptBytes, so that
    // one large use does not hold its peak for as long as the file lives; a file within that
    // keeps its bytes and its buffer.
    void ReleaseAbove(uint32_t nKeptBytes);

    // Size of the buffer in bytes: 0 for a new file, else a whole number of grow steps.
    uint32_t GetCapacity() const { return m_nBufferSize; }
    // The first byte of the file (nullptr while it has no buffer), for reading it whole.
    const uint8_t* GetData() const { return m_nBufferSize == 0 ? nullptr : m_buffer.data(); }

private:
    // Grows the capacity in whole steps until nEnd bytes fit; false (and the file marked failed)
    // when that is impossible.
    bool EnsureCapacity(uint64_t nEnd);
    // Write for every case, growing the file as needed.
    void WriteGrowing(const void* pSource, uint32_t nCount);

    std::vector<uint8_t> m_buffer;  // size() == m_nBufferSize
    uint32_t m_nGrowBytes;
    uint32_t m_nBufferSize = 0;
    uint32_t m_nFileSize = 0;
    uint32_t m_nPosition = 0;
    bool m_bFailed = false;
};
