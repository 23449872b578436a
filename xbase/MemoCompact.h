// The compacted memo file that a pack writes beside the packed table: only the memos that the
// kept records refer to, one after the other from the first block, under a header whose
// next-free block ends them (MemoFormat.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace xb {

// A memo file is compacted when it holds more than twice its live memos' bytes plus this: the
// pack that does it then costs a constant amount of work per byte written since the last one.
constexpr uint64_t kMemoSlackBytes = 1024 * 1024;

class CMemoCompactor {
public:
    // Copies from the memo file open at fromFd (of fromSize bytes and its block size) into the
    // empty file open at toFd.
    CMemoCompactor(int fromFd, off_t fromSize, uint32_t blockSize, int toFd);

    // Copies the memo at block (0: none) and gives its block in the new file; 0, XB_ERR_READ
    // when the old file does not hold a whole memo there, or the code of a failed write.
    int Copy(uint32_t block, uint32_t& newBlock);
    // Writes the header, cuts the file after the last memo's block and syncs it; 0 or the code
    // of the failed write.
    int Finish();

    // The bytes, in whole blocks, that the memo at block takes in the memo file open at fd;
    // false when the file does not hold a whole memo there.
    static bool Span(int fd, off_t size, uint32_t blockSize, uint32_t block, uint64_t& bytes);

private:
    int m_fromFd;
    off_t m_fromSize;
    uint32_t m_blockSize;
    int m_toFd;
    uint64_t m_nextFree;
    std::vector<char> m_buffer;
};

}  // namespace xb
