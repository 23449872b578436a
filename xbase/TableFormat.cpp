// Codecs of the table header and the field descriptors.
#include "xbase/TableFormat.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/Endian.h"

namespace xb {

void EncodeTableHeader(const TableHeader& header, uint8_t* out) {
    // Zeroing first leaves the reserved bytes 12 to 28 and 30 to 31 zero; only the 32-byte prefix
    // is written here, not the descriptors.
    std::memset(out, 0, kHeaderPrefixSize);
    out[kOffsetVersion] = header.version;
    out[kOffsetDate] = header.year;
    out[kOffsetDate + 1] = header.month;
    out[kOffsetDate + 2] = header.day;
    EncodeLE32(out + kOffsetRecordCount, header.recordCount);
    EncodeLE16(out + kOffsetHeaderLength, header.headerLength);
    EncodeLE16(out + kOffsetRecordLength, header.recordLength);
    // The code page byte is always Windows ANSI, since TableHeader has no member for it;
    // DecodeTableHeader does not read it back.
    out[kOffsetCodePage] = kCodePageWindowsAnsi;
}

TableHeader DecodeTableHeader(const uint8_t* in) {
    TableHeader header;
    header.version = in[kOffsetVersion];
    header.year = in[kOffsetDate];
    header.month = in[kOffsetDate + 1];
    header.day = in[kOffsetDate + 2];
    header.recordCount = DecodeLE32(in + kOffsetRecordCount);
    header.headerLength = DecodeLE16(in + kOffsetHeaderLength);
    header.recordLength = DecodeLE16(in + kOffsetRecordLength);
    return header;
}

void EncodeFieldDescriptor(const FieldDescriptor& field, uint8_t* out) {
    std::memset(out, 0, kFieldDescriptorSize);
    // Names longer than 10 characters are cut, so byte 10 stays NUL: "CUSTOMERNAME" is written as
    // "CUSTOMERNA".
    std::memcpy(out, field.name.data(), std::min(field.name.size(), kMaxFieldNameLength));
    out[kOffsetFieldType] = static_cast<uint8_t>(field.type);
    EncodeLE32(out + kOffsetFieldDisplacement, field.offset);
    out[kOffsetFieldWidth] = field.width;
    out[kOffsetFieldDecimals] = field.decimals;
}

FieldDescriptor DecodeFieldDescriptor(const uint8_t* in) {
    FieldDescriptor field;
    // The name ends at the first NUL or after 11 bytes, whichever comes first.
    for (size_t i = 0; i < kFieldNameSize && in[i] != 0; ++i)
        field.name.push_back(static_cast<char>(std::toupper(in[i])));
    field.type = static_cast<char>(std::toupper(in[kOffsetFieldType]));
    field.offset = DecodeLE32(in + kOffsetFieldDisplacement);
    field.width = in[kOffsetFieldWidth];
    field.decimals = in[kOffsetFieldDecimals];
    return field;
}

bool HeaderLengthsAgree(const TableHeader& header, size_t fieldCount, uint32_t fieldWidths,
                        bool bTerminated) {
    const size_t plain = TableHeaderLength(fieldCount);
    // With two fields of widths 10 and 5, plain is 32 + 64 + 1 = 97, so the record length must be
    // 16 and the header length 97 or 97 + 263 = 360.
    return bTerminated && fieldCount != 0 && header.recordLength == uint64_t{fieldWidths} + 1 &&
           (header.headerLength == plain || header.headerLength == plain + kBacklinkSize);
}

bool HeaderAgreesWithFields(const uint8_t* bytes, size_t size) {
    if (size < kHeaderPrefixSize)
        return false;
    const TableHeader header = DecodeTableHeader(bytes);
    if (header.version != kVersionPlain && header.version != kVersionWithMemo)
        return false;
    // The scan stops at the header length or at the end of the bytes given, whichever is smaller,
    // so a short file is never read past its end.
    const size_t end = std::min<size_t>(size, header.headerLength);
    size_t fieldCount = 0;
    uint32_t widths = 0;
    size_t pos = kHeaderPrefixSize;
    for (; pos + kFieldDescriptorSize <= end && bytes[pos] != kHeaderTerminator;
         pos += kFieldDescriptorSize) {
        const uint8_t width = bytes[pos + kOffsetFieldWidth];
        if (width == 0)
            return false;
        ++fieldCount;
        widths += width;
    }
    // A header cut off before its 0x0D terminator is not terminated and so disagrees.
    const bool bTerminated = pos < end && bytes[pos] == kHeaderTerminator;
    return HeaderLengthsAgree(header, fieldCount, widths, bTerminated);
}

void TodayForHeader(TableHeader& header) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts years from 1900, so % 100 leaves the last two digits; tm_mon counts from 0,
    // hence the + 1.
    header.year = static_cast<uint8_t>(local.tm_year % 100);
    header.month = static_cast<uint8_t>(local.tm_mon + 1);
    header.day = static_cast<uint8_t>(local.tm_mday);
}

namespace {

bool IsBlankPointer(const char* p, int width) {
    return std::all_of(p, p + width, [](char c) { return c == ' ' || c == '\0'; });
}

}  // namespace

bool ParseMemoPointer(const char* p, int width, uint32_t& block) {
    block = 0;
    // A field of nothing but blanks or NULs is a valid empty pointer: block 0, no memo.
    if (IsBlankPointer(p, width))
        return true;
    int i = 0;
    while (i < width && (p[i] == ' ' || p[i] == '\0'))
        ++i;
    uint64_t value = 0;
    int digits = 0;
    // The value is held in 64 bits and checked after each digit, so "4294967296" is refused before
    // it can wrap.
    for (; i < width && p[i] >= '0' && p[i] <= '9'; ++i, ++digits) {
        value = value * 10 + static_cast<uint64_t>(p[i] - '0');
        if (value > UINT32_MAX)
            return false;
    }
    // After the digits only blanks or NULs may follow: "12 3" is refused, because the '3' comes
    // after a blank.
    for (; i < width; ++i) {
        if (p[i] != ' ' && p[i] != '\0')
            return false;
    }
    block = static_cast<uint32_t>(value);
    // Without a single digit the field holds something other than a number, such as "-5", and is
    // refused.
    return digits > 0;
}

void WriteMemoPointer(char* p, int width, uint32_t block) {
    std::memset(p, ' ', static_cast<size_t>(width));
    if (block == 0)
        return;
    // The digits go at the right end of the field: block 123 in a field of width 10 becomes seven
    // blanks followed by "123".
    const std::string digits = std::to_string(block);
    if (digits.size() <= static_cast<size_t>(width))
        std::memcpy(p + width - static_cast<int>(digits.size()), digits.data(), digits.size());
}

}  // namespace xb
