// The packet body: field encoding byte for byte, reads past the end, and the memory file
// under it (capacity steps, length, position, buffer access).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/CPacket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the first GetLength bytes that GetData points at. A packet that never got a buffer gives
// an empty vector, so an untouched packet compares equal to an empty body and no null pointer is
// read.
Bytes BodyOf(const CPacket& packet) {
    const uint8_t* p = packet.GetData();
    return p == nullptr ? Bytes() : Bytes(p, p + packet.GetLength());
}

// A packet holding the bytes, rewound.
void Fill(CPacket& packet, const Bytes& bytes) {
    // Writes the bytes raw and then rewinds. Without the Seek the position would sit at the
    // length, and every read in the test would find nothing left.
    packet.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    packet.Seek(0, CPacket::begin);
}

// A default packet has allocated nothing: the data pointer is null and the capacity is zero, not
// one empty step.
TEST(CPacketTest, NewPacketIsEmptyWithoutBuffer) {
    CPacket packet;
    EXPECT_EQ(packet.GetData(), nullptr);
    EXPECT_EQ(packet.GetCapacity(), 0u);
    EXPECT_EQ(packet.GetLength(), 0u);
    EXPECT_EQ(packet.GetPosition(), 0u);
}

// One case: a value and the four bytes expected for it.
struct IntCase {
    int64_t nValue;  // written as signed when it fits, else as unsigned
    Bytes bytes;
};

TEST(CPacketTest, WriteIntIsFourBytesLeastSignificantFirst) {
    const IntCase cases[] = {
        {1, {0x01, 0x00, 0x00, 0x00}},
        {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
        {0, {0x00, 0x00, 0x00, 0x00}},
        {0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {INT32_MIN, {0x00, 0x00, 0x00, 0x80}},
        {0xFFFFFFFEll, {0xFE, 0xFF, 0xFF, 0xFF}},
        {0x80000000ll, {0x00, 0x00, 0x00, 0x80}},
    };
    for (const IntCase& c : cases) {
        CPacket packet;
        // Values inside the int32 range go through the signed overload and the others go through
        // the unsigned one. The same bit pattern must give the same bytes either way: INT32_MIN
        // and 0x80000000 both give 00 00 00 80.
        if (c.nValue >= INT32_MIN && c.nValue <= INT32_MAX) {
            packet.WriteInt(static_cast<int32_t>(c.nValue));
        } else {
            packet.WriteInt(static_cast<uint32_t>(c.nValue));
        }
        EXPECT_EQ(BodyOf(packet), c.bytes) << c.nValue;
        // Every integer write moves the position by exactly four bytes, whatever the value.
        EXPECT_EQ(packet.GetPosition(), 4u);
    }
}

// -2 and 0xFFFFFFFE share the pattern FE FF FF FF. Reading each back through the other overload
// shows that both overloads use one byte layout and differ only in how the bits are read.
TEST(CPacketTest, SignedAndUnsignedOverloadsAgree) {
    CPacket packet;
    packet.WriteInt(-2);
    packet.WriteInt(0xFFFFFFFEu);
    packet.Seek(0, CPacket::begin);
    uint32_t nUnsigned = 0;
    int32_t nSigned = 0;
    packet.ReadInt(nUnsigned);
    packet.ReadInt(nSigned);
    EXPECT_EQ(nUnsigned, 0xFFFFFFFEu);
    EXPECT_EQ(nSigned, -2);
}

// A string is written as a four-byte little-endian count followed by its raw bytes, with no
// terminator. An embedded NUL and a byte above 0x7F are kept unchanged.
TEST(CPacketTest, WriteStringIsCountThenCharacters) {
    const struct {
        std::string str;
        Bytes bytes;
    } cases[] = {
        {"abc", {0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}},
        {"", {0x00, 0x00, 0x00, 0x00}},
        {std::string("a\0b", 3), {0x03, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62}},
        {"\xE9", {0x01, 0x00, 0x00, 0x00, 0xE9}},
    };
    for (const auto& c : cases) {
        CPacket packet;
        packet.WriteString(c.str);
        EXPECT_EQ(BodyOf(packet), c.bytes) << c.str;
        packet.Seek(0, CPacket::begin);
        // The old contents show that ReadString replaces the target rather than appending to it.
        std::string strBack = "old";
        packet.ReadString(strBack);
        EXPECT_EQ(strBack, c.str);
        EXPECT_EQ(packet.GetPosition(), c.bytes.size());
    }
}

// A short body gives its remaining bytes as the low-order bytes, and the upper bytes are zero. For
// example, 34 12 reads as 0x1234 at position 2. An empty body gives 0 and leaves the position at
// 0, and a five-byte body is read only four bytes far.
TEST(CPacketTest, ReadIntTakesTheBytesThatAreLeft) {
    const struct {
        Bytes bytes;
        uint32_t nValue;
        uint32_t nPosition;
    } cases[] = {
        {{}, 0, 0},
        {{0x34, 0x12}, 0x1234, 2},
        {{0x01}, 1, 1},
        {{0xFF, 0xFF, 0xFF}, 0x00FFFFFF, 3},
        {{0x01, 0x02, 0x03, 0x04, 0x05}, 0x04030201, 4},
    };
    for (const auto& c : cases) {
        CPacket packet;
        Fill(packet, c.bytes);
        // The starting value shows that the output is overwritten even when no bytes remain.
        uint32_t nValue = 0xDEADBEEF;
        packet.ReadInt(nValue);
        EXPECT_EQ(nValue, c.nValue);
        EXPECT_EQ(packet.GetPosition(), c.nPosition);
    }
}

// A count of zero or below gives an empty string and uses up only the count's four bytes. A count
// larger than what follows takes just the rest: a count of 10 over three bytes gives "abc" at
// position 7. A count cut short, such as two bytes, gives an empty string at position 2.
TEST(CPacketTest, ReadStringCases) {
    const struct {
        const char* pszName;
        Bytes bytes;
        std::string strExpected;
        uint32_t nPosition;
    } cases[] = {
        {"negative count", {0xFF, 0xFF, 0xFF, 0xFF, 0x61}, "", 4},
        {"zero count", {0x00, 0x00, 0x00, 0x00, 0x61}, "", 4},
        {"no count at all", {}, "", 0},
        {"half a count", {0x05, 0x00}, "", 2},
        {"exact", {0x02, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}, "ab", 6},
        {"count beyond the rest", {0x0A, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}, "abc", 7},
        {"huge count", {0xFF, 0xFF, 0xFF, 0x7F, 0x61, 0x62}, "ab", 6},
        {"count with nothing behind", {0x00, 0x00, 0x00, 0x40}, "", 4},
        {"most negative count", {0x00, 0x00, 0x00, 0x80, 0x61}, "", 4},
    };
    for (const auto& c : cases) {
        CPacket packet;
        Fill(packet, c.bytes);
        // Filled beforehand, so each case shows the string being replaced, also with an empty
        // result.
        std::string str = "previous";
        packet.ReadString(str);
        EXPECT_EQ(str, c.strExpected) << c.pszName;
        EXPECT_EQ(packet.GetPosition(), c.nPosition) << c.pszName;
        // A huge count takes no more storage than the rest of the body could fill.
        EXPECT_LT(str.capacity(), 64u) << c.pszName;
    }
}

// After the count -7, only the four count bytes are passed over. The next field, 42, is read from
// where the count ended, and the following string is read normally.
TEST(CPacketTest, FieldsAfterANonPositiveCountReadAsUsual) {
    CPacket packet;
    packet.WriteInt(-7);
    packet.WriteInt(42);
    packet.WriteString("next");
    packet.Seek(0, CPacket::begin);
    std::string str;
    int32_t nValue = 0;
    std::string strNext;
    packet.ReadString(str);
    packet.ReadInt(nValue);
    packet.ReadString(strNext);
    EXPECT_EQ(str, "");
    EXPECT_EQ(nValue, 42);
    EXPECT_EQ(strNext, "next");
}

// Once the body is used up, each further read yields zero or an empty string, and the position
// stays at the length.
TEST(CPacketTest, ReadingMoreFieldsThanWrittenGivesZerosAndEmptyStrings) {
    CPacket packet;
    packet.WriteInt(7);
    packet.WriteString("x");
    packet.Seek(0, CPacket::begin);
    int32_t nFirst = 0;
    std::string strSecond;
    packet.ReadInt(nFirst);
    packet.ReadString(strSecond);
    // Nonzero starting values prove that each read past the end overwrites its target.
    int32_t nMissing = -1;
    uint32_t nMissingUnsigned = 99;
    std::string strMissing = "stale";
    packet.ReadInt(nMissing);
    packet.ReadInt(nMissingUnsigned);
    packet.ReadString(strMissing);
    EXPECT_EQ(nFirst, 7);
    EXPECT_EQ(strSecond, "x");
    EXPECT_EQ(nMissing, 0);
    EXPECT_EQ(nMissingUnsigned, 0u);
    EXPECT_EQ(strMissing, "");
    EXPECT_EQ(packet.GetPosition(), packet.GetLength());
}

// Seeking back and writing overwrites in place, and the length stays at the furthest extent, 40.
// SetLength then cuts the body at the current position; Seek by 0 from current returns that
// position, 4.
TEST(CPacketTest, RewriteKeepsLengthUntilCut) {
    CPacket packet;
    for (int i = 0; i < 10; ++i) {
        packet.WriteInt(i + 100);
    }
    ASSERT_EQ(packet.GetLength(), 40u);
    packet.Seek(0, CPacket::begin);
    packet.WriteInt(5);
    EXPECT_EQ(packet.GetLength(), 40u);
    packet.SetLength(packet.Seek(0, CPacket::current));
    EXPECT_EQ(BodyOf(packet), (Bytes{0x05, 0x00, 0x00, 0x00}));
    EXPECT_EQ(packet.GetPosition(), 4u);
}

// 3000 bytes round up to three 1024-byte steps, 3072, which is under the 4096 limit, so the buffer
// is kept. At 5 MiB the limit is exceeded, so the buffer is freed and the length and position drop
// to zero.
TEST(CPacketTest, ReleaseAboveGivesBackOnlyALargeBuffer) {
    CPacket packet;
    packet.SetLength(3000);
    packet.Seek(0, CPacket::end);
    packet.ReleaseAbove(4096);
    EXPECT_EQ(packet.GetCapacity(), 3072u);
    EXPECT_EQ(packet.GetLength(), 3000u);
    packet.SetLength(5 * 1024 * 1024);
    packet.ReleaseAbove(4096);
    EXPECT_EQ(packet.GetCapacity(), 0u);
    EXPECT_EQ(packet.GetLength(), 0u);
    EXPECT_EQ(packet.GetPosition(), 0u);
    // The file is usable again and grows from its first step.
    packet.WriteInt(7);
    EXPECT_EQ(packet.GetCapacity(), 1024u);
    EXPECT_EQ(packet.GetLength(), 4u);
}

// Capacity grows in whole 1024-byte steps. One byte gives 1024, the 1025th byte gives 2048, and
// SetLength(5000) gives 5 × 1024 = 5120. A shorter length never gives capacity back.
TEST(CPacketTest, CapacityGrowsInWholeStepsAndNeverShrinks) {
    CPacket packet;
    const uint8_t byte = 0x5A;
    packet.Write(&byte, 1);
    EXPECT_EQ(packet.GetCapacity(), 1024u);
    for (int i = 1; i < 1024; ++i) {
        packet.Write(&byte, 1);
    }
    EXPECT_EQ(packet.GetCapacity(), 1024u);
    packet.Write(&byte, 1);
    EXPECT_EQ(packet.GetCapacity(), 2048u);
    EXPECT_EQ(packet.GetLength(), 1025u);
    packet.SetLength(5000);
    EXPECT_EQ(packet.GetCapacity(), 5120u);
    EXPECT_EQ(packet.GetLength(), 5000u);
    // Growth keeps the bytes already there.
    EXPECT_EQ(packet.GetData()[1024], 0x5A);
    // Cutting the length below the position pulls the position back to the new length.
    packet.SetLength(10);
    EXPECT_EQ(packet.GetCapacity(), 5120u);
    EXPECT_EQ(packet.GetLength(), 10u);
    EXPECT_EQ(packet.GetPosition(), 10u);  // pulled back from 1025
}

// Growing the length leaves the position where the last write ended.
TEST(CPacketTest, SetLengthBeyondPositionKeepsPosition) {
    CPacket packet;
    packet.WriteInt(1);
    packet.SetLength(100);
    EXPECT_EQ(packet.GetPosition(), 4u);
    EXPECT_EQ(packet.GetLength(), 100u);
}

// GetBuffer(3000) makes room for 3000 bytes past the position: 4 + 3000 = 3004 bytes need 3072 of
// capacity. It returns a pointer at the position and leaves the length and position unchanged.
TEST(CPacketTest, GetBufferMakesRoomWithoutChangingLengthOrPosition) {
    CPacket packet;
    packet.WriteInt(0x01020304);
    uint8_t* p = packet.GetBuffer(3000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(packet.GetCapacity(), 3072u);
    EXPECT_EQ(packet.GetLength(), 4u);
    EXPECT_EQ(packet.GetPosition(), 4u);
    EXPECT_EQ(p, packet.GetData() + 4);
    p[0] = 0xAA;
    p[2999] = 0xBB;
    // Only SetLength makes the bytes written through the pointer part of the body. The integer
    // written first still starts it with its low byte, 0x04.
    packet.SetLength(3004);
    EXPECT_EQ(packet.GetData()[4], 0xAA);
    EXPECT_EQ(packet.GetData()[3003], 0xBB);
    EXPECT_EQ(packet.GetData()[0], 0x04);
}

// Read returns how many bytes it copied, capped at what is left: 3, then the remaining 2, then 0.
TEST(CPacketTest, ReadStopsAtTheLength) {
    CPacket packet;
    Fill(packet, {1, 2, 3, 4, 5});
    uint8_t dest[8] = {};
    EXPECT_EQ(packet.Read(dest, 3), 3u);
    EXPECT_EQ(packet.Read(dest, 8), 2u);
    EXPECT_EQ(dest[0], 4);
    EXPECT_EQ(dest[1], 5);
    EXPECT_EQ(packet.Read(dest, 8), 0u);
    EXPECT_EQ(packet.GetPosition(), 5u);
}

// Seek returns the new position. From the end of a ten-byte body, -1 gives 9.
TEST(CPacketTest, SeekOrigins) {
    CPacket packet;
    Fill(packet, Bytes(10, 0));
    EXPECT_EQ(packet.Seek(4, CPacket::begin), 4u);
    EXPECT_EQ(packet.Seek(2, CPacket::current), 6u);
    EXPECT_EQ(packet.Seek(-1, CPacket::end), 9u);
    EXPECT_EQ(packet.Seek(0, CPacket::current), 9u);
    // A target before the start leaves the position alone.
    EXPECT_EQ(packet.Seek(-20, CPacket::current), 9u);
    // Beyond the length: reads give nothing, a write extends the body.
    EXPECT_EQ(packet.Seek(20, CPacket::begin), 20u);
    // At position 20, past the length, ReadInt finds no bytes and gives 0. WriteInt there extends
    // the length to 24.
    int32_t nValue = 5;
    packet.ReadInt(nValue);
    EXPECT_EQ(nValue, 0);
    packet.WriteInt(1);
    EXPECT_EQ(packet.GetLength(), 24u);
}

// The position 0xFFFFFFFE plus four bytes would pass the 32-bit range. The write is therefore
// dropped whole: no buffer is allocated, and neither the length nor the position changes.
// GetBuffer returns null for the same reason.
TEST(CPacketTest, WriteBeyondFourGigabytesChangesNothing) {
    CPacket packet;
    packet.Seek(0xFFFFFFFEll, CPacket::begin);
    packet.WriteInt(1);
    EXPECT_EQ(packet.GetLength(), 0u);
    EXPECT_EQ(packet.GetCapacity(), 0u);
    EXPECT_EQ(packet.GetPosition(), 0xFFFFFFFEu);
    EXPECT_EQ(packet.GetBuffer(16), nullptr);
    EXPECT_EQ(packet.GetCapacity(), 0u);
}

// The fields of a record read back in the order they were written. The 5000-character string spans
// several capacity steps.
TEST(CPacketTest, MixedFieldsRoundTrip) {
    CPacket packet;
    packet.WriteInt(8);
    packet.WriteInt(0u);
    packet.WriteString("someone@example.org");
    packet.WriteInt(1);
    packet.WriteString(std::string(5000, 'm'));
    packet.WriteString("");
    packet.Seek(0, CPacket::begin);
    int32_t nCode = 0;
    uint32_t nReserved = 1;
    std::string strMail;
    int32_t nStatus = 0;
    std::string strMessage;
    std::string strEmpty = "x";
    packet.ReadInt(nCode);
    packet.ReadInt(nReserved);
    packet.ReadString(strMail);
    packet.ReadInt(nStatus);
    packet.ReadString(strMessage);
    packet.ReadString(strEmpty);
    EXPECT_EQ(nCode, 8);
    EXPECT_EQ(nReserved, 0u);
    EXPECT_EQ(strMail, "someone@example.org");
    EXPECT_EQ(nStatus, 1);
    EXPECT_EQ(strMessage, std::string(5000, 'm'));
    EXPECT_EQ(strEmpty, "");
    EXPECT_EQ(packet.GetPosition(), packet.GetLength());
    // Each string adds its four count bytes to its characters: 4 + 4, then 4 + 19, then 4, then 4
    // + 5000, then 4 for the empty string.
    EXPECT_EQ(packet.GetLength(), 4u + 4 + 4 + 19 + 4 + 4 + 5000 + 4);
}

}  // namespace
