// The user table opened for a change of one user: the remembered record or the scan.
#include "server/data/CUserRecordTable.h"

#include "server/data/BoardTableOps.h"
#include "server/data/ResultCodes.h"

CUserRecordTable::CUserRecordTable(Code4* pCode, const std::string& strPath,
                                   CRecordNumbers& numbers, const std::string& strEmail,
                                   bool bEvery)
    : m_numbers(numbers),
      m_strPath(strPath),
      m_strEmail(strEmail),
      m_bEvery(bEvery),
      // A change of every matching record takes the remembered one only when it is known to
      // be the only one.
      m_nAskedLock(bEvery ? numbers.FindSole(strEmail) : numbers.Find(strEmail)),
      // The remembered record, if any, is locked by the open, whose look at the file then
      // serves the lock.
      m_table(pCode, strPath, m_nAskedLock > 0 ? m_nAskedLock : CTableHandle::kNoLock) {
    if (!m_table.IsOpen()) {
        return;
    }
    // The remembered record is taken only when the file is still as this server left it, as
    // the open saw it by its name, under the open's guard.
    if (FileStamp4 seen; d4namedStamp(m_table.Get(), seen) == 0) {
        if (m_numbers.CheckStamp(seen)) {
            m_nRemembered = m_nAskedLock;
        }
    } else {
        m_numbers.Forget();
    }
}

int32_t CUserRecordTable::ChangeRecords(const std::function<int32_t(const CUserRecord&)>& change) {
    const CUserRecord& r = m_table.Fields();
    Data4* pData = m_table.Get();
    // The remembered record is taken only when, locked and read, it holds the e-mail: the first
    // record holding it, as long as the file is as this server left it.
    if (m_nRemembered > 0) {
        bool bThere = false;
        if (!LockAndReadRecord(m_table, m_nRemembered, bThere)) {
            return RESULT_ERROR;
        }
        if (bThere && EmailMatches(r.email, m_strEmail)) {
            return change(r);
        }
        // The scan runs as it does without a remembered record: with no lock held.
        if (!m_table.EngineOk(d4unlock(pData))) {
            return RESULT_ERROR;
        }
    } else if (m_nAskedLock > 0 && !m_table.EngineOk(d4unlock(pData))) {
        // The record the open may have locked was no longer a good guess (the file changed).
        return RESULT_ERROR;
    }
    long nFirst = 0;
    int nMatches = 0;
    const int32_t result = ChangeMatchingRecords(
        m_table, m_bEvery,
        [&](const CUserRecord& rec) { return EmailMatches(rec.email, m_strEmail); },
        [&](const CUserRecord& rec) {
            if (++nMatches == 1) {
                nFirst = d4recNo(pData);
                m_numbers.Remember(m_strEmail, nFirst);
            }
            return change(rec);
        });
    // A scan of every record that met the e-mail once: the next change goes to that record.
    if (m_bEvery && result == RESULT_SUCCESS && nMatches == 1) {
        m_numbers.RememberSole(m_strEmail, nFirst);
    }
    return result;
}

bool CUserRecordTable::Close(bool bRecordsKept) {
    if (!m_table.IsOpen()) {
        m_numbers.Forget();
        return false;
    }
    FileStamp4 left;
    bool bLeft = false;
    const bool bClosed = m_table.Close(left, bLeft);
    m_numbers.Left(bClosed && bRecordsKept, m_strPath, bLeft ? &left : nullptr);
    return bClosed;
}
