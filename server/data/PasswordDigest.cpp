// The password digest: key combination, CRC-16/X-25 and the fold into 24 bits.
#include "server/data/PasswordDigest.h"

#include "server/data/BoardText.h"

std::string XorWithKey(std::string_view key, std::string_view text) {
    std::string out(text);
    if (key.empty()) {
        return out;
    }
    size_t k = 0;
    for (char& c : out) {
        const auto t = static_cast<unsigned char>(c);
        const auto kc = static_cast<unsigned char>(key[k]);
        // A byte equal to its key byte is kept as it is instead of becoming 0: text byte 0x41
        // under key byte 0x41 stays 0x41.
        if (t != kc) {
            c = static_cast<char>(t ^ kc);
        }
        // Wraps the key index, so a 3-byte key is used as bytes 0, 1, 2, 0, 1, ... along the text.
        k = (k + 1 == key.size()) ? 0 : k + 1;
    }
    return out;
}

uint16_t PasswordCrc16(std::string_view bytes) {
    uint16_t crc = 0xFFFF;
    for (const char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            // In this reflected form the low bit of the data goes in first and the register shifts
            // right; it takes the polynomial when the low bits of the register and the byte
            // differ.
            if (((crc ^ b) & 1) != 0) {
                crc = static_cast<uint16_t>((crc >> 1) ^ 0x8408);
            } else {
                crc = static_cast<uint16_t>(crc >> 1);
            }
            b = static_cast<unsigned char>(b >> 1);
        }
    }
    return static_cast<uint16_t>(crc ^ 0xFFFF);
}

int32_t GetPasswordDigest(std::string_view key, std::string_view text) {
    const std::string x = XorWithKey(key, text);
    if (x.empty()) {
        return 0;
    }
    const uint32_t v = PasswordCrc16(x);
    const uint32_t hi = v >> 8;
    const uint32_t lo = v & 0xFF;
    // For CRC 0x1234, hi is 18 and lo is 52, so 18*65536 + 52*256 + 18 = 1192978 and the digest is
    // 15584238.
    return static_cast<int32_t>(16777216u - (hi * 65536u + lo * 256u + hi));
}

std::string UpperCasePassword(std::string_view password) {
    return UpperText(password);
}
