// The user table's record: its one field table and the handles of an open table's fields.
// A department is a record of this table too (the marker in fname, its name in message, its id
// in deptid).
#pragma once

#include <vector>

#include "xbase/Code4.h"

class CUserRecord {
public:
    // The fields of a new user table, in table order.
    static std::vector<Field4info> Layout();
    // Binds every field of the open table; false when it lacks one (the error hook was told).
    bool Bind(Data4* pData);

    Field4* email = nullptr;
    Field4* fname = nullptr;
    Field4* lname = nullptr;
    Field4* password = nullptr;
    Field4* deptid = nullptr;
    Field4* status = nullptr;
    Field4* message = nullptr;
    Field4* datetime = nullptr;
    Field4* settings = nullptr;
    Field4* infover = nullptr;
    Field4memo* userinfo = nullptr;
};
