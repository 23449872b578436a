// The password digest that the user table stores in place of a password: the text combined
// with the digest key byte by byte, a CRC-16/X-25 of the result, folded into 1..16777216; the
// empty text gives 0. Stored digests depend on every step and on the key, so these functions
// must never change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Each text byte t with its key byte k (the key repeated from its first byte as often as
// needed): t when t equals k, else t XOR k. The result is as long as the text and never holds a
// zero byte for a text without one. The key must not be empty; an empty key leaves the text as
// it is.
std::string XorWithKey(std::string_view key, std::string_view text);

// The CRC-16/X-25 of the bytes (reflected polynomial 0x8408, start 0xFFFF, final XOR 0xFFFF;
// 0x906E for "123456789").
uint16_t PasswordCrc16(std::string_view bytes);

// 0 for the empty text; otherwise 16777216 - (hi * 65536 + lo * 256 + hi) with hi and lo the
// bytes of the CRC of XorWithKey(key, text), a value from 1 to 16777216.
int32_t GetPasswordDigest(std::string_view key, std::string_view text);

// The form of a password whose digest is taken: ASCII letters in capitals (single bytes in the
// "C" locale; bytes from 0x80 up stay as they are), so that a password is accepted in any letter
// case. Every caller of GetPasswordDigest for a password goes through this.
std::string UpperCasePassword(std::string_view password);
