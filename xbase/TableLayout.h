// What the header of a table file says about its records: the record and header lengths, the
// record count and each field's place in the record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xbase/TableFormat.h"

namespace xb {

struct FieldInfo4 {
    std::string name;  // upper case
    char type = 'C';
    int offset = 0;  // in the record; the deletion flag is byte 0
    int width = 0;
    int decimals = 0;
};

struct TableLayout {
    uint8_t version = 0;
    uint32_t headerLength = 0;
    uint32_t recordLength = 0;
    uint32_t recordCount = 0;
    std::vector<FieldInfo4> fields;

    // Where record recNo starts in the file (recordCount + 1: where the records end).
    uint64_t RecordStart(uint64_t recNo) const {
        return RecordOffset(headerLength, recordLength, recNo);
    }
    // Whether the records of both have the same fields in the same places.
    bool SameShape(const TableLayout& other) const;
};

}  // namespace xb
