// The data layer's open table with its bound record, and the text tests its scans make on
// fields. Internal to the data layer's sources.
#pragma once

#include <string>
#include <string_view>

#include "server/data/BoardText.h"
#include "xbase/Code4.h"

// An open table of the data layer's access pattern: opened shared, closed on every way out.
class CTableHandle {
public:
    // Opens the table shared; IsOpen() tells whether that worked. With nFirstLock >= 0 the open
    // also locks that record (0: the append position), see d4openTryLock.
    CTableHandle(Code4* pCode, const std::string& strPath, long nFirstLock = kNoLock)
        : m_pCode(pCode) {
        pCode->accessMode = XB_ACCESS_SHARED;
        m_pData = nFirstLock >= 0 ? d4openTryLock(pCode, strPath.c_str(), nFirstLock)
                                  : d4open(pCode, strPath.c_str());
        m_bOk = m_pData != nullptr;
    }
    static constexpr long kNoLock = -1;
    static constexpr long kAppendPosition = 0;
    ~CTableHandle() { Close(); }
    CTableHandle(const CTableHandle&) = delete;
    CTableHandle& operator=(const CTableHandle&) = delete;

    bool IsOpen() const { return m_bOk; }
    Data4* Get() const { return m_pData; }
    Code4* Context() const { return m_pCode; }

    // Writes a changed record, releases the locks and closes the files; only once. False when
    // the engine reported an error, in the close or before it in this context (a record not
    // written then).
    bool Close() {
        if (m_pData != nullptr) {
            const int rc = d4close(m_pData);
            m_pData = nullptr;
            return EngineOk(rc);
        }
        return EngineOk(0);
    }
    // Close, and the file as the close left it (d4closeLeftStamp); bLeft false when the table was
    // closed already or the file could not be looked at.
    bool Close(FileStamp4& left, bool& bLeft) {
        bLeft = false;
        if (m_pData != nullptr) {
            const int rc = d4closeLeftStamp(m_pData, left, bLeft);
            m_pData = nullptr;
            return EngineOk(rc);
        }
        return EngineOk(0);
    }

    // An engine result as the data layer counts it: the call's own result, and the error the
    // context recorded (an assignment refused for a missing lock reports only there).
    bool EngineOk(int rc) const { return rc >= 0 && m_pCode->errorCode >= 0; }

protected:
    void SetFailed() { m_bOk = false; }

private:
    Code4* m_pCode;
    Data4* m_pData = nullptr;
    bool m_bOk = false;
};

// An open table with its record bound (CUserRecord, CHistoryRecord); IsOpen() also tells that
// the table has every field of the record.
template <typename Record>
class CBoardTable : public CTableHandle {
public:
    CBoardTable(Code4* pCode, const std::string& strPath, long nFirstLock = kNoLock)
        : CTableHandle(pCode, strPath, nFirstLock) {
        if (IsOpen() && !m_record.Bind(Get())) {
            SetFailed();
        }
    }

    const Record& Fields() const { return m_record; }

private:
    Record m_record;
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
