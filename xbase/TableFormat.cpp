// Codecs of the table header and the field descriptors.
#include "xbase/TableFormat.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "platform/Endian.h"

namespace xb {

void EncodeTableHeader(const TableHeader& header, uint8_t* out) {
    std::memset(out, 0, kHeaderPrefixSize);
    out[kOffsetVersion] = header.version;
    out[kOffsetDate] = header.year;
    out[kOffsetDate + 1] = header.month;
    out[kOffsetDate + 2] = header.day;
    EncodeLE32(out + kOffsetRecordCount, header.recordCount);
    EncodeLE16(out + kOffsetHeaderLength, header.headerLength);
    EncodeLE16(out + kOffsetRecordLength, header.recordLength);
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
    std::memcpy(out, field.name.data(), std::min(field.name.size(), kMaxFieldNameLength));
    out[kOffsetFieldType] = static_cast<uint8_t>(field.type);
    EncodeLE32(out + kOffsetFieldDisplacement, field.offset);
    out[kOffsetFieldWidth] = field.width;
    out[kOffsetFieldDecimals] = field.decimals;
}

FieldDescriptor DecodeFieldDescriptor(const uint8_t* in) {
    FieldDescriptor field;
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
    return bTerminated && fieldCount != 0 && header.recordLength == uint64_t{fieldWidths} + 1 &&
           (header.headerLength == plain || header.headerLength == plain + kBacklinkSize);
}

bool HeaderAgreesWithFields(const uint8_t* bytes, size_t size) {
    if (size < kHeaderPrefixSize)
        return false;
    const TableHeader header = DecodeTableHeader(bytes);
    if (header.version != kVersionPlain && header.version != kVersionWithMemo)
        return false;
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
    const bool bTerminated = pos < end && bytes[pos] == kHeaderTerminator;
    return HeaderLengthsAgree(header, fieldCount, widths, bTerminated);
}

void TodayForHeader(TableHeader& header) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    header.year = static_cast<uint8_t>(local.tm_year % 100);
    header.month = static_cast<uint8_t>(local.tm_mon + 1);
    header.day = static_cast<uint8_t>(local.tm_mday);
}

}  // namespace xb
