// The data layer's object: the engine context's life, the table paths and secrets, the
// creation of the history table and the full load of the user table into memory.
#include "server/data/CBoardDatabase.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "platform/Registry.h"
#include "server/data/BoardSecrets.h"
#include "server/data/BoardTableOps.h"
#include "server/data/CHistoryRecord.h"
#include "server/data/CUserRecord.h"
#include "server/data/RecordClock.h"

CBoardDatabase::CBoardDatabase() {
    m_bInitialised = init() == 0;
    lockEnforce = 1;
}

CBoardDatabase::~CBoardDatabase() {
    // Errors of the tear-down (closing tables) must reach no hook: the process may be ending
    // through the hook already.
    errOff = 1;
    if (m_bInitialised) {
        code4initUndo(this);
    }
}

void CBoardDatabase::SetDataPath(const std::string& strFolder) {
    m_strUserTable = strFolder + "/presendo.wdb";
    m_strHistoryTable = strFolder + "/presendo.wdh";
    m_strUserMemo = strFolder + "/presendo.wdm";  // the engine's name for the table's memo
}

std::vector<std::string> CBoardDatabase::TableFiles() const {
    return {m_strUserTable, m_strUserMemo, m_strHistoryTable};
}

long CBoardDatabase::LoadSecrets(bool bForNewTables) {
    CSingleLock lock(m_csTables);
    std::string strKey;
    std::string strReset;
    long rc = ReadDigestKey(strKey);
    if (rc == REG_ERROR_NOT_FOUND && (bForNewTables || !UserTableHoldsDigests())) {
        rc = CreateDigestKey(strKey);
    }
    if (rc != 0) {
        return rc;
    }
    rc = LoadPasswordReset(strReset);
    if (rc != 0) {
        return rc;
    }
    m_strDigestKey = strKey;
    m_strPasswordReset = strReset;
    return 0;
}

bool CBoardDatabase::UserTableHoldsDigests() {
    struct stat st {};
    if (lstat(m_strUserTable.c_str(), &st) != 0) {
        return false;
    }
    CBoardTable<CUserRecord> table(this, m_strUserTable);
    if (!table.IsOpen()) {
        // A table that cannot be read may well hold digests: no key is made for it.
        return true;
    }
    const CUserRecord& r = table.Fields();
    bool bDigest = false;
    ScanRecords(table, [&] {
        bDigest = f4long(r.password) != 0 && !IsDepartmentName(r.fname->view());
        return bDigest ? ScanStep::Stop : ScanStep::Next;
    });
    table.Close();
    return bDigest;
}

bool CBoardDatabase::CreateTable(const std::string& strPath, const Field4info* pFields) {
    accessMode = XB_ACCESS_EXCLUSIVE;
    if (strPath == m_strUserTable) {
        m_UserRecords.Forget();
    }
    Data4* pData = d4create(this, strPath.c_str(), pFields);
    if (pData == nullptr) {
        return false;
    }
    d4close(pData);
    return true;
}

void CBoardDatabase::CreateHistoryTable() {
    CSingleLock lock(m_csTables);
    // A file search, not an open: an existing file is used as it is, never checked.
    struct stat st {};
    if (lstat(m_strHistoryTable.c_str(), &st) == 0) {
        return;
    }
    CreateTable(m_strHistoryTable, CHistoryRecord::Layout().data());
}

void CBoardDatabase::SettleTables() {
    CSingleLock lock(m_csTables);
    for (const std::string* pPath : {&m_strUserTable, &m_strHistoryTable}) {
        struct stat st {};
        if (lstat(pPath->c_str(), &st) != 0) {
            continue;  // a missing table is the load's or the purge's business
        }
        CTableHandle table(this, *pPath);
        if (!table.IsOpen()) {
            continue;
        }
        Data4* pData = table.Get();
        bool bMarked = false;
        const bool bScanned = ScanRecords(table, [&] {
            bMarked = d4deleted(pData) != 0;
            return bMarked ? ScanStep::Stop : ScanStep::Next;
        });
        if (bScanned && bMarked) {
            m_UserRecords.Forget();
            d4lockAll(pData);
            d4pack(pData);
            d4unlock(pData);
        }
        // Also removes what a pack killed before its commit left.
        d4compactMemo(pData);
        table.Close();
    }
}

void CBoardDatabase::LoadAll() {
    CSingleLock lock(m_csTables);
    m_Departments.RemoveAll();
    m_Users.RemoveAll();
    m_UserRecords.Forget();
    m_MemoUse.Forget();

    CBoardTable<CUserRecord> table(this, m_strUserTable);
    if (table.IsOpen()) {
        const CUserRecord& r = table.Fields();
        Data4* pData = table.Get();
        ScanRecords(table, [&] {
            if (IsDepartmentName(r.fname->view())) {
                auto pDepartment = std::make_unique<CDepartment>();
                pDepartment->SetName(r.message->str());
                pDepartment->SetId(static_cast<int32_t>(f4long(r.deptid)));
                m_Departments.AddTail(std::move(pDepartment));
                return ScanStep::Next;
            }
            auto pUser = std::make_unique<CUserInfo>();
            pUser->SetEmail(r.email->str());
            pUser->SetFName(r.fname->str());
            pUser->SetLName(r.lname->str());
            pUser->SetPassword(static_cast<int32_t>(f4long(r.password)));
            pUser->SetDeptId(static_cast<int32_t>(f4long(r.deptid)));
            pUser->SetStatus(static_cast<char>(*r.status) == 'T' ? 1 : 0);
            pUser->SetMessage(r.message->str());
            pUser->SetDateTime(static_cast<int32_t>(f4long(r.datetime)));
            pUser->SetSettings(static_cast<int32_t>(f4long(r.settings)));
            pUser->SetUserInfo(static_cast<int32_t>(f4long(r.infover)), f4memoStr(r.userinfo));
            // The scans change the first record of an e-mail; so is the first one remembered.
            m_UserRecords.Seen(pUser->GetEmail(), d4recNo(pData));
            m_Users.AddTail(std::move(pUser));
            return ScanStep::Next;
        });
    }
    UserTableLeft(table.Close());
    m_tLastLoad = std::max(GetRecordTime(), m_tLastLoad + 1);
}

void CBoardDatabase::SettleAndLoadAll() {
    CSingleLock lock(m_csTables);
    SettleTables();
    LoadAll();
}
