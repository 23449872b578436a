// The status-history table's field table: the one place that names its fields.
#include "server/data/CHistoryRecord.h"

#include "server/data/FieldWidths.h"
#include "server/data/TableFields.h"

namespace {

// Each row gives a field's name, xBase type letter (C text, L logical, N number), width and
// decimals, with the member that takes its handle. Layout and Bind both read this one array.
const CTableField<CHistoryRecord> kHistoryFields[] = {
    {{"email", 'C', EMAIL_FIELD_WIDTH, 0}, &CHistoryRecord::email},
    {{"status", 'L', 0, 0}, &CHistoryRecord::status},
    {{"message", 'C', MESSAGE_FIELD_WIDTH, 0}, &CHistoryRecord::message},
    {{"datetime", 'N', 10, 0}, &CHistoryRecord::datetime},
    {{"change", 'C', 1, 0}, &CHistoryRecord::change},
};

}  // namespace

std::vector<Field4info> CHistoryRecord::Layout() {
    return TableLayout(kHistoryFields);
}

// When false, a member whose field is absent keeps its null handle.
bool CHistoryRecord::Bind(Data4* pData) {
    return BindFields(pData, kHistoryFields, *this);
}
