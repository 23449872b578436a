// Fields of the current record: reading and assigning their characters, numbers and memos.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "xbase/Code4.h"
#include "xbase/Data4.h"
#include "xbase/ErrorLocations.h"

namespace loc = xb::loc;

namespace {

// Digits of a number field, right-aligned and blank-padded; a number that does not fit fills
// the field with '*', as xBase programs show an overflow.
void FormatNumber(char* out, int width, int decimals, long value) {
    // The long has no fraction, so any decimals are zeros. Example: value 42, width 6, decimals 2
    // builds "42.00" and places it as " 42.00". Value 1234567 at width 5 gives "*****".
    std::string text = std::to_string(value);
    if (decimals > 0)
        text += "." + std::string(static_cast<size_t>(decimals), '0');
    // The length counts the sign and the decimal point as well, so -5 in a width-1 field overflows
    // to "*".
    if (text.size() > static_cast<size_t>(width)) {
        std::memset(out, '*', static_cast<size_t>(width));
        return;
    }
    std::memset(out, ' ', static_cast<size_t>(width));
    std::memcpy(out + width - static_cast<int>(text.size()), text.data(), text.size());
}

}  // namespace

// Copies the whole fixed-width field from the current record's bytes, trailing blanks included.
// view returns the same bytes without a copy, pointing into what FieldData returns.
std::string Field4::str() const {
    const xb::FieldInfo4& info = m_d4->Info(m_index);
    return std::string(m_d4->FieldData(m_index), static_cast<size_t>(info.width));
}

std::string_view Field4::view() const {
    const xb::FieldInfo4& info = m_d4->Info(m_index);
    return std::string_view(m_d4->FieldData(m_index), static_cast<size_t>(info.width));
}

// Does nothing when CanChange refuses. A memo field hands the whole text to SetMemoText. Any other
// field gets the text cut to its width or blank-padded to it, and the record is then marked
// changed.
void Field4::assign(std::string_view text) {
    if (!m_d4->CanChange(loc::kFieldAssign))
        return;
    const xb::FieldInfo4& info = m_d4->Info(m_index);
    if (info.type == 'M') {
        m_d4->SetMemoText(m_index, std::string(text));
        return;
    }
    char* out = m_d4->FieldData(m_index);
    // Example: width 5 and "ab" copies 2 bytes and pads 3 blanks, while "abcdefg" keeps only
    // "abcde".
    const size_t n = std::min(text.size(), static_cast<size_t>(info.width));
    std::memcpy(out, text.data(), n);
    std::memset(out + n, ' ', static_cast<size_t>(info.width) - n);
    m_d4->MarkDirty();
}

void Field4::assignLong(long value) {
    if (!m_d4->CanChange(loc::kFieldAssignLong))
        return;
    const xb::FieldInfo4& info = m_d4->Info(m_index);
    if (info.type == 'M') {
        m_d4->SetMemoText(m_index, std::to_string(value));
        return;
    }
    // Only an 'N' field keeps its decimals; every other type is formatted as a whole number.
    FormatNumber(m_d4->FieldData(m_index), info.width, info.type == 'N' ? info.decimals : 0, value);
    m_d4->MarkDirty();
}

Field4::operator char() const {
    return m_d4->FieldData(m_index)[0];
}

// Returns -1 for any field that is not a memo. When CanChange refuses, it returns the context's
// error code if one is set, otherwise the lock-enforce error. A length of 0 skips reading the old
// text and stores an empty memo.
int Field4::setLen(unsigned len) {
    const xb::FieldInfo4& info = m_d4->Info(m_index);
    if (info.type != 'M')
        return -1;
    if (!m_d4->CanChange(loc::kFieldSetLen))
        return m_d4->Context()->errorCode < 0 ? m_d4->Context()->errorCode : XB_ERR_LOCK_ENFORCE;
    std::string text;
    if (len != 0) {
        if (int rc = m_d4->MemoText(m_index, text); rc < 0)
            return rc;
    }
    // Truncates or blank-pads the old text. Example: "abc" with len 5 becomes "abc  ", and with
    // len 2 becomes "ab".
    text.resize(len, ' ');
    m_d4->SetMemoText(m_index, std::move(text));
    return 0;
}

const char* Field4::name() const {
    return m_d4->Info(m_index).name.c_str();
}
char Field4::type() const {
    return m_d4->Info(m_index).type;
}
int Field4::len() const {
    return m_d4->Info(m_index).width;
}
int Field4::decimals() const {
    return m_d4->Info(m_index).decimals;
}

long f4long(const Field4* f4) {
    if (f4 == nullptr) {
        error4(nullptr, XB_ERR_NULL_HANDLE, loc::kFieldLongNull);
        return 0;
    }
    // Leading blanks, a sign, digits; anything after the digits (decimals, blanks) ends the
    // number. A blank field, or one without digits, reads 0; the value saturates at the limits
    // of a 32-bit integer.
    const std::string text = f4->str();
    // Example: " -12.50" skips the blank, takes the minus, reads 12 and stops at '.', giving -12.
    // "-2147483648" gives INT32_MIN; "2147483648" clamps to INT32_MAX.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\0'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at INT32_MAX + 1 keeps a long run of digits from overflowing int64. It still
        // lets a negative number reach exactly INT32_MIN.
        if (value > int64_t{INT32_MAX} + 1)
            value = int64_t{INT32_MAX} + 1;
    }
    if (negative)
        value = -value;
    return static_cast<long>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

std::string f4memoStr(Field4* f4) {
    if (f4 == nullptr) {
        error4(nullptr, XB_ERR_NULL_HANDLE, loc::kFieldMemoStrNull);
        return {};
    }
    return f4->memoText();
}

// A non-memo field returns its fixed-width text. For a memo field, MemoText's return code is
// dropped and whatever text it left is returned.
std::string Field4::memoText() {
    if (m_d4->Info(m_index).type != 'M')
        return str();
    std::string text;
    m_d4->MemoText(m_index, text);
    return text;
}
