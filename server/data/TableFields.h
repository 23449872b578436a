// How a board table's record is bound: a table of its fields (name, type, width, and the member
// of the record that holds the bound handle), from which both the layout of a new table and the
// handles of an open one are made. Internal to the data layer's sources.
#pragma once

#include <cstddef>
#include <vector>

#include "server/data/BoardText.h"
#include "xbase/Code4.h"

template <typename Record>
struct CTableField {
    Field4info info;
    Field4* Record::*member;
};

// The field list d4create takes: the fields in table order, ended by an entry without a name.
template <typename Record, size_t N>
std::vector<Field4info> TableLayout(const CTableField<Record> (&fields)[N]) {
    std::vector<Field4info> layout;
    layout.reserve(N + 1);
    for (const CTableField<Record>& field : fields) {
        layout.push_back(field.info);
    }
    layout.push_back({nullptr, 0, 0, 0});
    return layout;
}

// Sets every member of the record to the open table's field of that name. A table of the
// server's own layout has each field at its place in the list, so the name is only compared
// there; a table another program made with other places is searched by name. False at the
// first name the table lacks (the engine has told its error hook); the record is then not to be
// used.
template <typename Record, size_t N>
bool BindFields(Data4* pData, const CTableField<Record> (&fields)[N], Record& record) {
    for (size_t i = 0; i < N; ++i) {
        const char* name = fields[i].info.name;
        Field4* pField = d4fieldJ(pData, static_cast<int>(i) + 1);
        if (pField == nullptr || !EqualsNoCase(pField->name(), name)) {
            pField = d4field(pData, name);
        }
        if (pField == nullptr) {
            return false;
        }
        record.*fields[i].member = pField;
    }
    return true;
}
