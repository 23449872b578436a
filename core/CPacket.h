// The body of one request or reply on the command port: 32-bit integers and length-prefixed
// strings written one after the other into a memory file and read back in the same order.
#pragma once

#include <cstdint>
#include <string>

#include "core/CMemFile.h"
#include "platform/Endian.h"

// Field encoding (the body carries no names, tags or counts of its own):
//   integer: 4 bytes, least significant first; signed and unsigned alike (two's complement).
//   string:  an integer n, then the n characters as single bytes, no terminator, no padding.
//
// Reading past the end never fails: a missing integer reads as 0 (one to three remaining bytes
// give the low-order bytes), a missing or non-positive string count reads as an empty string.
class CPacket : public CMemFile {
public:
    CPacket() : CMemFile(1024) {}

    // Inline, as the writes of a large reply are many.
    void WriteInt(int32_t nValue) { WriteInt(static_cast<uint32_t>(nValue)); }
    void WriteInt(uint32_t nValue) {
        uint8_t bytes[4];
        EncodeLE32(bytes, nValue);
        Write(bytes, sizeof(bytes));
    }
    // Sets the value to 0, then copies up to 4 bytes from the position into it, least
    // significant first, and advances the position by the bytes copied.
    void ReadInt(int32_t& nValue);
    void ReadInt(uint32_t& nValue);

    // The length in characters as an integer, then the characters.
    void WriteString(const std::string& str) {
        const auto nLength = static_cast<uint32_t>(str.size());
        WriteInt(nLength);
        if (nLength != 0) {
            Write(str.data(), nLength);
        }
    }
    // Empties the string and reads the count. A count of 0 or below leaves it empty, with the
    // position just past the count. A positive count takes that many bytes as they are (NUL
    // bytes included). When fewer bytes remain than the count announces, the string holds only
    // the bytes that are there and the position ends at the end of the body: the string never
    // holds a byte that was not in the body, and a huge count takes no more memory than the rest
    // of the body.
    void ReadString(std::string& str);
};
