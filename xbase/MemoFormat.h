// The FoxPro memo file that goes with a table whose fields include memos.
//
//   offset  size  memo header, block 0 (numbers big-endian)
//   0       4     next free block: the first block after the last memo (uint32)
//   4       2     reserved, zero
//   6       2     block size in bytes (uint16); this engine creates files with 512
//   8       504   reserved, zero
//
//   block * block size: one memo
//   0       4     type (uint32): 1 text (0 picture, 2 object in other programs)
//   4       4     length of the text in bytes (uint32)
//   8       len   the text; the rest of its last block is zero
//
// A record refers to its memo by the block number written in its memo field. The blocks inside
// the header (all below 512 bytes) never hold a memo. This engine never rewrites a memo in place:
// a changed memo goes to new blocks at the end, so a reader holding an old block number still
// finds the old text whole; blocks that nothing refers to any more stay until a pack writes the
// memo file anew with the live memos only (MemoCompact.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace xb {

constexpr size_t kMemoHeaderSize = 512;
constexpr size_t kMemoOffsetNextFree = 0;
constexpr size_t kMemoOffsetBlockSize = 6;
constexpr uint16_t kMemoBlockSize = 512;

constexpr size_t kMemoBlockHeaderSize = 8;
constexpr uint32_t kMemoTypeText = 1;

// The first block that may hold a memo for a block size (the header occupies 512 bytes).
constexpr uint32_t FirstMemoBlock(uint32_t blockSize) {
    return static_cast<uint32_t>((kMemoHeaderSize + blockSize - 1) / blockSize);
}

}  // namespace xb
