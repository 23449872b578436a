// The status-history table's record: its one field table and the handles of an open table's
// fields.
#pragma once

#include <vector>

#include "xbase/Code4.h"

class CHistoryRecord {
public:
    // The fields of a new history table, in table order.
    static std::vector<Field4info> Layout();
    // Binds every field of the open table; false when it lacks one (the error hook was told).
    bool Bind(Data4* pData);

    Field4* email = nullptr;
    Field4* status = nullptr;
    Field4* message = nullptr;
    Field4* datetime = nullptr;
    Field4* change = nullptr;
};
