// Tests of the password digest: the key combination, the CRC step, the fold into 24 bits and
// known digests that stored tables depend on.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "server/data/PasswordDigest.h"

namespace {

std::string Bytes(std::initializer_list<unsigned> values) {
    std::string s;
    for (const unsigned v : values) {
        s.push_back(static_cast<char>(v));
    }
    return s;
}

std::string Hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string AllHighBytes() {
    std::string s;
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

}  // namespace

TEST(PasswordDigestTest, CrcStepIsX25) {
    EXPECT_EQ(PasswordCrc16("123456789"), 0x906E);
    EXPECT_EQ(PasswordCrc16(""), 0x0000);  // 0xFFFF start, 0xFFFF final XOR
    EXPECT_EQ(PasswordCrc16(Bytes({0xDE, 0x0C})), 0x0000);
    EXPECT_EQ(PasswordCrc16(Bytes({0xFF, 0xFF})), 0xFFFF);
}

TEST(PasswordDigestTest, XorWithKey) {
    struct Case {
        std::string key;
        std::string text;
        std::string expectedHex;
    };
    const Case cases[] = {
        // Equal bytes pass unchanged, others are XORed.
        {"ABCDEFGH", "A", "41"},
        {"ABCDEFGH", "a", "20"},
        // Longer than the key: the key starts again at its first byte.
        {"ABCDEFGH", "PASSWORD1234567890", "110310171209150c70707070707070707872"},
        // Shorter: only the key's first bytes are used.
        {"K3y!pA55", "SECRET", "18763a733515"},
        {"K3y!pA55", "secret", "38561a531535"},
        {Bytes({0xFF, 0x80, 'a', 'b', 'c', 'd', 'e', 'f'}), Bytes({0x80, 0xFF, 0x01, 'Z'}),
         "7f7f6038"},
        {"ABCDEFGH", "", ""},
    };
    for (const Case& c : cases) {
        const std::string x = XorWithKey(c.key, c.text);
        EXPECT_EQ(Hex(x), c.expectedHex) << c.text;
        EXPECT_EQ(x.size(), c.text.size());
    }
}

TEST(PasswordDigestTest, XorNeverProducesZeroBytes) {
    std::string text;
    for (unsigned b = 1; b <= 0xFF; ++b) {
        text.push_back(static_cast<char>(b));
    }
    const std::string x = XorWithKey("ABCDEFGH", text);
    ASSERT_EQ(x.size(), text.size());
    EXPECT_EQ(x.find('\0'), std::string::npos);
}

TEST(PasswordDigestTest, KnownDigests) {
    struct Case {
        std::string key;
        std::string text;
        int32_t digest;
    };
    const Case cases[] = {
        {"K3y!pA55", "SECRET", 3482934},
        {"K3y!pA55", "secret", 6196575},  // letter case matters to the digest itself
        {"ABCDEFGH", "A", 6031965},       // a byte equal to the key byte passes unchanged
        {"ABCDEFGH", "PASSWORD1234567890", 5253969},
        {"ABCDEFGH", AllHighBytes(), 14251738},
        {Bytes({0xFF, 0x80, 'a', 'b', 'c', 'd', 'e', 'f'}), Bytes({0x80, 0xFF, 0x01, 'Z'}),
         16325882},
        // The ends of the fold: CRC 0 gives 2^24, CRC 0xFFFF gives 1.
        {Bytes({0xDE, 0x0C}), Bytes({0xDE, 0x0C}), 16777216},
        {Bytes({0x01}), Bytes({0xDF, 0x0D}), 16777216},
        {Bytes({0xFF}), Bytes({0xFF, 0xFF}), 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetPasswordDigest(c.key, c.text), c.digest) << Hex(c.text);
    }
}

TEST(PasswordDigestTest, EmptyTextIsZeroAndNothingElseIs) {
    EXPECT_EQ(GetPasswordDigest("ABCDEFGH", ""), 0);
    EXPECT_EQ(GetPasswordDigest("x", ""), 0);
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> len(1, 40);
    std::uniform_int_distribution<int> byte(1, 255);
    for (int i = 0; i < 20000; ++i) {
        std::string key(8, ' ');
        for (char& c : key) {
            c = static_cast<char>(byte(rng));
        }
        std::string text(static_cast<size_t>(len(rng)), ' ');
        for (char& c : text) {
            c = static_cast<char>(byte(rng));
        }
        const int32_t d = GetPasswordDigest(key, text);
        ASSERT_GE(d, 1) << Hex(text);
        ASSERT_LE(d, 16777216) << Hex(text);
    }
}

TEST(PasswordDigestTest, UpperCasingMakesLetterCaseIrrelevant) {
    EXPECT_EQ(UpperCasePassword("Secret-9\xE9z"), "SECRET-9\xE9Z");  // bytes >= 0x80 kept
    EXPECT_EQ(GetPasswordDigest("K3y!pA55", UpperCasePassword("secret")),
              GetPasswordDigest("K3y!pA55", UpperCasePassword("SeCrEt")));
    EXPECT_NE(GetPasswordDigest("K3y!pA55", "secret"), GetPasswordDigest("K3y!pA55", "SeCrEt"));
}

TEST(PasswordDigestTest, DigestDependsOnTheKey) {
    EXPECT_NE(GetPasswordDigest("ABCDEFGH", "PASSWORD"), GetPasswordDigest("ABCDEFGX", "PASSWORD"));
}
