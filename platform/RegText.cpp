// The .reg text of a key's values file: parsing it into lines and values, and writing it back
// with every line that is not a value kept as it was.
#include "platform/RegText.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "platform/Endian.h"

namespace {

bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<unsigned char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<unsigned char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::string LowerAscii(std::string s) {
    for (char& ch : s) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return s;
}

bool StartsWithNoCase(const std::string& s, size_t pos, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return s.size() - pos >= n && EqualsNoCase(s.substr(pos, n), prefix);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads the hex digits from s[pos] as a 32-bit number: one to eight of them.
bool ParseHexNumber(const std::string& s, size_t& pos, uint32_t& value) {
    value = 0;
    int digits = 0;
    for (; pos < s.size() && HexDigit(s[pos]) >= 0; ++pos, ++digits) {
        value = value * 16 + static_cast<uint32_t>(HexDigit(s[pos]));
    }
    return digits >= 1 && digits <= 8;
}

bool OnlyBlanksFrom(const std::string& s, size_t pos) {
    for (; pos < s.size(); ++pos) {
        if (s[pos] != ' ' && s[pos] != '\t') {
            return false;
        }
    }
    return true;
}

void SkipBlanks(const std::string& s, size_t& pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) {
        ++pos;
    }
}

// Reads a quoted text starting at s[pos] == '"'. \\ and \" are escapes; a backslash before any
// other character stands for itself, so a hand-written "C:\temp" reads as written.
bool ParseQuoted(const std::string& s, size_t& pos, std::string& out) {
    out.clear();
    if (pos >= s.size() || s[pos] != '"') {
        return false;
    }
    for (++pos; pos < s.size(); ++pos) {
        const char ch = s[pos];
        if (ch == '"') {
            ++pos;
            return true;
        }
        if (ch == '\\' && pos + 1 < s.size() && (s[pos + 1] == '\\' || s[pos + 1] == '"')) {
            out += s[++pos];
        } else {
            out += ch;
        }
    }
    return false;
}

// Parses the hex list of a hex: or hex(n): value from s[pos]; a trailing '\\' continues the list
// on the next line, which is taken from `lines` at `next` (and consumed) unless it is blank.
bool ParseHexList(std::string s, size_t pos, const std::vector<std::string>& lines, size_t& next,
                  std::vector<uint8_t>& out) {
    out.clear();
    for (;;) {
        SkipBlanks(s, pos);
        if (pos == s.size()) {
            return true;
        }
        if (s[pos] == '\\' && OnlyBlanksFrom(s, pos + 1)) {
            if (next >= lines.size()) {
                return false;
            }
            // A blank line continues nothing: the list ends before it, and the line is kept.
            if (OnlyBlanksFrom(lines[next], 0)) {
                return true;
            }
            s = lines[next++];
            pos = 0;
            continue;
        }
        const int hi = HexDigit(s[pos]);
        if (hi < 0) {
            return false;
        }
        int value = hi;
        ++pos;
        if (pos < s.size() && HexDigit(s[pos]) >= 0) {
            value = value * 16 + HexDigit(s[pos]);
            ++pos;
        }
        out.push_back(static_cast<uint8_t>(value));
        SkipBlanks(s, pos);
        if (pos == s.size()) {
            return true;
        }
        if (s[pos] != ',') {
            return false;
        }
        ++pos;
    }
}

// Parses the value line lines[index] (and any continuation lines, advancing `next` past them).
bool ParseValueLine(const std::vector<std::string>& lines, size_t index, size_t& next,
                    CRegLine& out) {
    const std::string& s = lines[index];
    next = index + 1;
    size_t pos = 0;
    if (s.empty()) {
        return false;
    }
    if (s[0] == '@') {
        out.strName.clear();
        pos = 1;
    } else if (!ParseQuoted(s, pos, out.strName)) {
        return false;
    }
    SkipBlanks(s, pos);
    if (pos >= s.size() || s[pos] != '=') {
        return false;
    }
    ++pos;
    SkipBlanks(s, pos);
    if (pos < s.size() && s[pos] == '"') {
        std::string text;
        if (!ParseQuoted(s, pos, text) || !OnlyBlanksFrom(s, pos)) {
            return false;
        }
        out.type = REG_SZ;
        out.data.assign(text.begin(), text.end());
        out.data.push_back(0);
        return true;
    }
    if (StartsWithNoCase(s, pos, "dword:")) {
        pos += 6;
        uint32_t value = 0;
        if (!ParseHexNumber(s, pos, value) || !OnlyBlanksFrom(s, pos)) {
            return false;
        }
        out.type = REG_DWORD;
        out.data.resize(4);
        EncodeLE32(out.data.data(), value);
        return true;
    }
    if (StartsWithNoCase(s, pos, "hex:")) {
        out.type = REG_BINARY;
        return ParseHexList(s, pos + 4, lines, next, out.data);
    }
    if (StartsWithNoCase(s, pos, "hex(")) {
        pos += 4;
        uint32_t type = 0;
        if (!ParseHexNumber(s, pos, type) || s.compare(pos, 2, "):") != 0) {
            return false;
        }
        out.type = type;
        return ParseHexList(s, pos + 2, lines, next, out.data);
    }
    return false;
}

std::string QuoteText(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        if (ch == '\\' || ch == '"') {
            out += '\\';
        }
        out += ch;
    }
    out += '"';
    return out;
}

// A REG_SZ is written as a quoted text when that reads back to the same bytes: exactly one NUL,
// at the end, and no line end inside.
bool IsPlainText(const std::vector<uint8_t>& data) {
    if (data.empty() || data.back() != 0) {
        return false;
    }
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] == 0 || data[i] == '\n' || data[i] == '\r') {
            return false;
        }
    }
    return true;
}

std::string FormatValueLine(const CRegLine& v) {
    std::string line = v.strName.empty() ? "@" : QuoteText(v.strName);
    line += '=';
    char buf[32];
    if (v.type == REG_DWORD && v.data.size() == 4) {
        std::snprintf(buf, sizeof(buf), "dword:%08x", DecodeLE32(v.data.data()));
        line += buf;
    } else if (v.type == REG_SZ && IsPlainText(v.data)) {
        line += QuoteText(std::string(v.data.begin(), v.data.end() - 1));
    } else {
        std::snprintf(buf, sizeof(buf), "hex(%x):", v.type);
        line += buf;
        for (size_t i = 0; i < v.data.size(); ++i) {
            std::snprintf(buf, sizeof(buf), i == 0 ? "%02x" : ",%02x", v.data[i]);
            line += buf;
        }
    }
    return line;
}

}  // namespace

CValuesFile ParseValuesFile(const std::string& text) {
    CValuesFile file;
    std::unordered_map<std::string, size_t> valueLines;  // lowered name: its line in the file
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            if (lines.empty()) {
                file.bCrLf = true;
            }
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    for (size_t i = 0; i < lines.size();) {
        CRegLine entry;
        size_t next = i + 1;
        if (ParseValueLine(lines, i, next, entry)) {
            entry.bValue = true;
            // Each name is looked up by its lowered text, so that a file of many values reads
            // in time that grows with its length, not with its length squared.
            const auto [it, bNew] =
                valueLines.try_emplace(LowerAscii(entry.strName), file.lines.size());
            if (bNew) {
                file.lines.push_back(std::move(entry));
            } else {
                CRegLine& earlier = file.lines[it->second];
                earlier.type = entry.type;
                earlier.data = std::move(entry.data);
            }
            i = next;
        } else {
            entry.strRaw = lines[i];
            file.lines.push_back(std::move(entry));
            ++i;
        }
    }
    return file;
}

std::string FormatValuesFile(const CValuesFile& file) {
    const char* eol = file.bCrLf ? "\r\n" : "\n";
    std::string text;
    for (const CRegLine& line : file.lines) {
        text += line.bValue ? FormatValueLine(line) : line.strRaw;
        text += eol;
    }
    return text;
}

CRegLine* FindValue(CValuesFile& file, const std::string& name) {
    for (CRegLine& line : file.lines) {
        if (line.bValue && EqualsNoCase(line.strName, name)) {
            return &line;
        }
    }
    return nullptr;
}

bool RemoveValue(CValuesFile& file, const std::string& name) {
    for (auto it = file.lines.begin(); it != file.lines.end(); ++it) {
        if (it->bValue && EqualsNoCase(it->strName, name)) {
            file.lines.erase(it);
            return true;
        }
    }
    return false;
}
