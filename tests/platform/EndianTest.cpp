// The byte-order codec against bytes written out by hand, high bits included.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "platform/Endian.h"

// Every value has distinct bytes, so a swapped or misplaced byte shows. For 0xA1B2, the
// little-endian form puts 0xB2 first and the big-endian form puts 0xA1 first.
TEST(EndianTest, EncodesAndDecodesBothOrders) {
    uint8_t b[8] = {};
    EncodeLE16(b, 0xA1B2);
    EXPECT_EQ((std::array<uint8_t, 2>{b[0], b[1]}), (std::array<uint8_t, 2>{0xB2, 0xA1}));
    EXPECT_EQ(DecodeLE16(b), 0xA1B2);
    EncodeBE16(b, 0xA1B2);
    EXPECT_EQ((std::array<uint8_t, 2>{b[0], b[1]}), (std::array<uint8_t, 2>{0xA1, 0xB2}));
    EXPECT_EQ(DecodeBE16(b), 0xA1B2);

    EncodeLE32(b, 0x8899AABBu);
    EXPECT_EQ((std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]}),
              (std::array<uint8_t, 4>{0xBB, 0xAA, 0x99, 0x88}));
    EXPECT_EQ(DecodeLE32(b), 0x8899AABBu);
    EncodeBE32(b, 0x8899AABBu);
    EXPECT_EQ((std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]}),
              (std::array<uint8_t, 4>{0x88, 0x99, 0xAA, 0xBB}));
    EXPECT_EQ(DecodeBE32(b), 0x8899AABBu);

    // The 64-bit value is checked only in little-endian order; its top byte 0xF0 has the high bit
    // set and must land last, at b[7].
    EncodeLE64(b, 0xF0E1D2C3B4A59687ull);
    EXPECT_EQ((std::array<uint8_t, 8>{b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]}),
              (std::array<uint8_t, 8>{0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}));
    EXPECT_EQ(DecodeLE64(b), 0xF0E1D2C3B4A59687ull);
}

// Every byte is taken as unsigned: a byte with its high bit set never spreads into the others.
TEST(EndianTest, HighBytesDoNotSpread) {
    const uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The high bit is set only in the first and last bytes, so each decode shows which end a byte
    // lands at: BE16 gives 0x8000 and LE16 gives 0x0080.
    const uint8_t top[8] = {0x80, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(DecodeLE16(ones), 0xFFFFu);
    EXPECT_EQ(DecodeBE32(ones), 0xFFFFFFFFu);
    EXPECT_EQ(DecodeLE64(ones), ~0ull);
    EXPECT_EQ(DecodeBE16(top), 0x8000u);
    EXPECT_EQ(DecodeLE16(top), 0x0080u);
    EXPECT_EQ(DecodeBE32(top), 0x80000000u);
    EXPECT_EQ(DecodeLE32(top), 0x00000080u);
    // Eight bytes read little-endian put b[0] lowest and b[7] highest, so both 0x80 bytes appear:
    // 0x8000000000000080.
    EXPECT_EQ(DecodeLE64(top), 0x8000000000000080ull);
}
