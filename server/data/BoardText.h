// Text helpers of the data layer: white-space trimming and comparisons without regard to letter
// case. Texts are single-byte strings; letter case is that of the ASCII letters (the "C" locale),
// bytes from 0x80 up compare as they are.
#pragma once

#include <string>
#include <string_view>

// Blank, tab, line feed, vertical tab, form feed, carriage return.
inline bool IsBoardSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The part of the text without the white space at its start and then at its end.
inline std::string_view TrimView(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size() && IsBoardSpace(text[begin])) {
        ++begin;
    }
    size_t end = text.size();
    while (end > begin && IsBoardSpace(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// The text with white space taken off its start and then off its end.
inline std::string TrimText(std::string_view text) {
    return std::string(TrimView(text));
}

inline char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
inline char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Whole-text comparison without regard to letter case (no prefix match).
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// Hash and equality of the rule of EqualsNoCase, for maps keyed by e-mail that are asked with
// any spelling of it, without a lowered copy per lookup.
struct NoCaseHash {
    size_t operator()(std::string_view text) const {
        // FNV-1a over the lowered letters
        size_t hash = 14695981039346656037ull;
        for (char c : text) {
            hash = (hash ^ static_cast<unsigned char>(AsciiLower(c))) * 1099511628211ull;
        }
        return hash;
    }
};
struct NoCaseEqual {
    bool operator()(std::string_view a, std::string_view b) const { return EqualsNoCase(a, b); }
};

// The text with its ASCII letters in capitals.
inline std::string UpperText(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = AsciiUpper(c);
    }
    return out;
}
