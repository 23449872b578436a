// The user table's field table: the one place that names its fields.
#include "server/data/CUserRecord.h"

#include "server/data/FieldWidths.h"
#include "server/data/TableFields.h"

namespace {

// Rows give name, xBase type letter, width and decimals, with the member for the handle; userinfo
// is the one memo row ('M'), its text held in the memo file, not in the record.
const CTableField<CUserRecord> kUserFields[] = {
    {{"email", 'C', EMAIL_FIELD_WIDTH, 0}, &CUserRecord::email},
    {{"fname", 'C', NAME_FIELD_WIDTH, 0}, &CUserRecord::fname},
    {{"lname", 'C', NAME_FIELD_WIDTH, 0}, &CUserRecord::lname},
    {{"password", 'N', 8, 0}, &CUserRecord::password},
    {{"deptid", 'N', 10, 0}, &CUserRecord::deptid},
    {{"status", 'L', 0, 0}, &CUserRecord::status},
    {{"message", 'C', MESSAGE_FIELD_WIDTH, 0}, &CUserRecord::message},
    {{"datetime", 'N', 10, 0}, &CUserRecord::datetime},
    {{"settings", 'N', 10, 0}, &CUserRecord::settings},
    {{"infover", 'N', 10, 0}, &CUserRecord::infover},
    {{"userinfo", 'M', 0, 0}, &CUserRecord::userinfo},
};

}  // namespace

// A new table gets its fields in the order of these rows; email and message share their widths
// with the history table.
std::vector<Field4info> CUserRecord::Layout() {
    return TableLayout(kUserFields);
}

// Every handle starts null; after false, a member whose field is absent is still null and must not
// be read.
bool CUserRecord::Bind(Data4* pData) {
    return BindFields(pData, kUserFields, *this);
}
