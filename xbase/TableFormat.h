// The FoxPro 2.x table file: header, field descriptors and records, with the codecs that turn
// them into bytes and back.
//
//   offset  size  table header (all numbers little-endian)
//   0       1     version: 0xF5 table with a memo file, 0x03 table without
//   1       3     date of the last update: year % 100, month, day
//   4       4     record count (uint32)
//   8       2     header length = 32 + 32 * fields + 1 (uint16)
//   10      2     record length = 1 + sum of the field widths (uint16)
//   12      17    reserved, zero
//   29      1     code page mark (0x03: Windows ANSI)
//   30      2     reserved, zero
//   32      32*n  field descriptors, one per field:
//                   0  11  name, upper case, NUL-padded
//                   11  1  type: 'C' character, 'N' numeric, 'L' logical, 'M' memo
//                   12  4  displacement: the field's offset inside the record (uint32)
//                   16  1  width
//                   17  1  decimals
//                   18 14  flags and reserved, zero
//   32+32n  1     0x0D, end of the descriptors
//   (33+32n 263   only in tables of other writers and of older builds: a zero area that a later
//                 format keeps for the path of a database container. Readers go by the header
//                 length, so such tables read and change as they are; a pack drops the area.)
//   hlen    rlen  records, record count of them, each the deletion flag (' ' kept, '*' deleted)
//                 followed by the fields' characters in descriptor order
//   end     1     0x1A end-of-file byte
//
// Fields hold text: character fields left-aligned and blank-padded, numeric fields right-aligned
// decimal, blank-padded (all blanks: no value), logical fields "T", "F" or ' ', memo fields the
// block number of their memo in the memo file, right-aligned decimal, blank without a memo.
// Readers take the record count from the header: a file may end with bytes after the last
// counted record (an append that did not finish); those are not records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xb {

constexpr uint8_t kVersionPlain = 0x03;
constexpr uint8_t kVersionWithMemo = 0xF5;

constexpr size_t kHeaderPrefixSize = 32;
constexpr size_t kOffsetVersion = 0;
constexpr size_t kOffsetDate = 1;
constexpr size_t kOffsetRecordCount = 4;
constexpr size_t kOffsetHeaderLength = 8;
constexpr size_t kOffsetRecordLength = 10;
constexpr size_t kOffsetCodePage = 29;
constexpr uint8_t kCodePageWindowsAnsi = 0x03;

constexpr size_t kFieldDescriptorSize = 32;
constexpr size_t kFieldNameSize = 11;  // 10 characters and a NUL
constexpr size_t kMaxFieldNameLength = 10;
constexpr size_t kOffsetFieldType = 11;
constexpr size_t kOffsetFieldDisplacement = 12;
constexpr size_t kOffsetFieldWidth = 16;
constexpr size_t kOffsetFieldDecimals = 17;

constexpr uint8_t kHeaderTerminator = 0x0D;
constexpr size_t kBacklinkSize = 263;
constexpr uint8_t kEndOfFile = 0x1A;

constexpr char kRecordKept = ' ';
constexpr char kRecordDeleted = '*';

constexpr int kLogicalWidth = 1;
constexpr int kMemoWidth = 10;
constexpr int kMaxCharacterWidth = 254;
constexpr int kMaxNumericWidth = 20;

// The numbers of the 32-byte header prefix.
struct TableHeader {
    uint8_t version = kVersionPlain;
    uint8_t year = 0;  // year % 100
    uint8_t month = 1;
    uint8_t day = 1;
    uint32_t recordCount = 0;
    uint16_t headerLength = 0;
    uint16_t recordLength = 0;
};

// One field descriptor; offset is the field's position in the record (1 for the first field).
struct FieldDescriptor {
    std::string name;  // upper case, at most 10 characters
    char type = 'C';
    uint32_t offset = 0;
    uint8_t width = 0;
    uint8_t decimals = 0;
};

// Header length of a table with n fields as the engine writes it: prefix, descriptors and
// terminator.
constexpr size_t TableHeaderLength(size_t fieldCount) {
    return kHeaderPrefixSize + kFieldDescriptorSize * fieldCount + 1;
}

// Where record recNo (1 for the first) starts in the file; recNo count + 1 gives the end of
// count records, where the end-of-file byte or the next append goes.
constexpr uint64_t RecordOffset(uint32_t headerLength, uint32_t recordLength, uint64_t recNo) {
    return headerLength + (recNo - 1) * recordLength;
}

// Whether a header's two lengths agree with its fields: the record length is the deletion flag
// and the fields' widths, and the header length ends right after the descriptors' terminator,
// or after the backlink area that other writers keep behind it. A header that disagrees would
// place every record where none is, so it is no table to read or to repair.
bool HeaderLengthsAgree(const TableHeader& header, size_t fieldCount, uint32_t fieldWidths,
                        bool bTerminated);
// The same for a whole header as it lies in the file (its first headerLength bytes, fewer when
// the file is shorter): the descriptors up to the terminator give the fields; a version byte
// of no table, a descriptor of width 0 or no field at all disagrees.
bool HeaderAgreesWithFields(const uint8_t* bytes, size_t size);

// Writes the 32-byte prefix (reserved bytes zero, code page Windows ANSI).
void EncodeTableHeader(const TableHeader& header, uint8_t* out32);
// Reads the numbers of a 32-byte prefix; no checks.
TableHeader DecodeTableHeader(const uint8_t* in32);
// Writes one 32-byte descriptor (name NUL-padded).
void EncodeFieldDescriptor(const FieldDescriptor& field, uint8_t* out32);
// Reads one descriptor: the name up to its first NUL, upper-cased.
FieldDescriptor DecodeFieldDescriptor(const uint8_t* in32);
// The block number in a memo field of the given width: false for anything but a right-aligned
// decimal or blanks (or NULs), which give block 0, no memo.
bool ParseMemoPointer(const char* field, int width, uint32_t& block);
// Writes block into a memo field of the given width: right-aligned decimal, blanks for 0.
void WriteMemoPointer(char* field, int width, uint32_t block);
// Today's local date as the header holds it.
void TodayForHeader(TableHeader& header);

}  // namespace xb
