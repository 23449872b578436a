// Reading integer and string fields of a packet body; the writes are inline in the header.
#include "core/CPacket.h"

#include "platform/Endian.h"

void CPacket::ReadInt(uint32_t& nValue) {
    // The zeroed bytes make a short read keep only the bytes that were there: with two bytes left,
    // the upper two stay 0.
    uint8_t bytes[4] = {0, 0, 0, 0};
    Read(bytes, sizeof(bytes));
    nValue = DecodeLE32(bytes);
}

void CPacket::ReadInt(int32_t& nValue) {
    uint32_t nRaw = 0;
    ReadInt(nRaw);
    nValue = static_cast<int32_t>(nRaw);
}

void CPacket::ReadString(std::string& str) {
    str.clear();
    int32_t nCount = 0;
    ReadInt(nCount);
    if (nCount <= 0) {
        return;
    }
    const uint32_t nPosition = GetPosition();
    // A position past the length leaves 0 remaining, so the count is clamped to what the body
    // holds.
    const uint32_t nLeft = nPosition < GetLength() ? GetLength() - nPosition : 0;
    const uint32_t nTake =
        static_cast<uint32_t>(nCount) < nLeft ? static_cast<uint32_t>(nCount) : nLeft;
    if (nTake == 0) {
        return;
    }
    // The string is sized only to the bytes actually taken, so its memory is bounded by the rest
    // of the body.
    str.resize(nTake);
    Read(str.data(), nTake);
}
