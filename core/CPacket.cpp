// Integer and string fields of a packet body.
#include "core/CPacket.h"

#include "core/Endian.h"

void CPacket::WriteInt(uint32_t nValue) {
    uint8_t bytes[4];
    EncodeLE32(bytes, nValue);
    Write(bytes, sizeof(bytes));
}

void CPacket::WriteInt(int32_t nValue) {
    WriteInt(static_cast<uint32_t>(nValue));
}

void CPacket::ReadInt(uint32_t& nValue) {
    uint8_t bytes[4] = {0, 0, 0, 0};
    Read(bytes, sizeof(bytes));
    nValue = DecodeLE32(bytes);
}

void CPacket::ReadInt(int32_t& nValue) {
    uint32_t nRaw = 0;
    ReadInt(nRaw);
    nValue = static_cast<int32_t>(nRaw);
}

void CPacket::WriteString(const std::string& str) {
    const auto nLength = static_cast<uint32_t>(str.size());
    WriteInt(nLength);
    if (nLength != 0) {
        Write(str.data(), nLength);
    }
}

void CPacket::ReadString(std::string& str) {
    str.clear();
    int32_t nCount = 0;
    ReadInt(nCount);
    if (nCount <= 0) {
        return;
    }
    const uint32_t nPosition = GetPosition();
    const uint32_t nLeft = nPosition < GetLength() ? GetLength() - nPosition : 0;
    const uint32_t nTake =
        static_cast<uint32_t>(nCount) < nLeft ? static_cast<uint32_t>(nCount) : nLeft;
    if (nTake == 0) {
        return;
    }
    str.resize(nTake);
    Read(str.data(), nTake);
}
