// An open table of the data layer's access pattern: opened shared, closed on every way out.
// Internal to the data layer's sources.
#pragma once

#include <string>
#include <string_view>

#include "server/BoardText.h"
#include "xbase/Code4.h"

class CBoardTable {
public:
    // Opens the table shared; IsOpen() tells whether that and every Field() call worked.
    CBoardTable(Code4* pCode, const std::string& strPath) {
        pCode->accessMode = XB_ACCESS_SHARED;
        m_pData = d4open(pCode, strPath.c_str());
        m_bOk = m_pData != nullptr;
    }
    ~CBoardTable() { Close(); }
    CBoardTable(const CBoardTable&) = delete;
    CBoardTable& operator=(const CBoardTable&) = delete;

    bool IsOpen() const { return m_bOk; }
    Data4* Get() const { return m_pData; }

    // The field by name; null (and IsOpen() false from then on) when the table has none.
    Field4* Field(const char* name) {
        if (m_pData == nullptr) {
            return nullptr;
        }
        Field4* pField = d4field(m_pData, name);
        if (pField == nullptr) {
            m_bOk = false;
        }
        return pField;
    }

    // Writes a changed record, releases the locks and closes the files; only once.
    void Close() {
        if (m_pData != nullptr) {
            d4close(m_pData);
            m_pData = nullptr;
        }
    }

private:
    Data4* m_pData = nullptr;
    bool m_bOk = false;
};

// The field's text trimmed of white space at both ends.
inline std::string TrimmedField(const Field4* pField) {
    return TrimText(pField->str());
}

// The same text as TrimmedField without a copy, for tests made on every record of a scan; valid
// until the table moves.
inline std::string_view TrimmedFieldView(const Field4* pField) {
    return TrimView(pField->view());
}

// True for a department record: fname, trimmed, is the marker in any letter case.
inline bool IsDepartmentRecord(const Field4* pFName, const char* marker) {
    return EqualsNoCase(TrimmedFieldView(pFName), marker);
}

// The scan rule by e-mail: the record's email, trimmed, equals strEmail (as given) without
// regard to letter case. An empty e-mail matches no record, so a department record (blank
// email) is never taken for a user.
//
// Made on every record of a scan, so it is written to give up early: strEmail with white space
// at either end can equal no trimmed text; otherwise the field matches when, after its leading
// white space, it holds strEmail and then white space only. The trailing blanks, most of the
// field, are looked at only for the record that matches.
inline bool EmailMatches(const Field4* pEmail, const std::string& strEmail) {
    if (strEmail.empty() || IsBoardSpace(strEmail.front()) || IsBoardSpace(strEmail.back())) {
        return false;
    }
    const std::string_view field = pEmail->view();
    size_t begin = 0;
    while (begin < field.size() && IsBoardSpace(field[begin])) {
        ++begin;
    }
    if (field.size() - begin < strEmail.size() ||
        !EqualsNoCase(field.substr(begin, strEmail.size()), strEmail)) {
        return false;
    }
    for (size_t i = begin + strEmail.size(); i < field.size(); ++i) {
        if (!IsBoardSpace(field[i])) {
            return false;
        }
    }
    return true;
}
