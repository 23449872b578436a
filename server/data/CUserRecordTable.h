// The user table opened for a change of one user's records, going to the record this layer
// remembers for the e-mail when that record still holds it, and scanning otherwise. Internal to
// the data layer's sources.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/data/BoardTable.h"
#include "server/data/CRecordNumbers.h"
#include "server/data/CUserRecord.h"

class CUserRecordTable {
public:
    // Opens the user table at strPath shared for a change of the records holding strEmail (the
    // first one, or with bEvery every one); IsOpen() tells whether that worked.
    CUserRecordTable(Code4* pCode, const std::string& strPath, CRecordNumbers& numbers,
                     const std::string& strEmail, bool bEvery);
    CUserRecordTable(const CUserRecordTable&) = delete;
    CUserRecordTable& operator=(const CUserRecordTable&) = delete;

    bool IsOpen() const { return m_table.IsOpen(); }
    const CBoardTable<CUserRecord>& Table() const { return m_table; }

    // Hands change(fields) the first record holding the e-mail (with bEvery each one in turn,
    // until change returns other than RESULT_SUCCESS), locked and read again from the file: the
    // same records, in the same order, as a scan from the first record finds. change returns
    // RESULT_SUCCESS, or another result to stop with that result (having assigned nothing).
    // RESULT_NOT_FOUND when no record holds the e-mail, RESULT_ERROR when an engine call
    // failed. The record found is remembered for the e-mail's next change.
    int32_t ChangeRecords(const std::function<int32_t(const CUserRecord&)>& change);

    // Writes a changed record and closes the table; false when the engine reported an error.
    // With bRecordsKept (the records stayed where they were) and the close succeeding, the
    // remembered records stay good for the file as this server leaves it; otherwise every one
    // is dropped.
    bool Close(bool bRecordsKept);

private:
    CRecordNumbers& m_numbers;
    std::string m_strPath;
    std::string m_strEmail;
    bool m_bEvery;
    // The record the open was asked to lock (0: none).
    long m_nAskedLock;
    CBoardTable<CUserRecord> m_table;
    // The remembered record, when the file is still as this server left it (0: none).
    long m_nRemembered = 0;
};
