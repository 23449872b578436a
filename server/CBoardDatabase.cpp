// The data layer's object: the engine context's life, the table paths and secrets, the
// creation of the history table and the full load of the user table into memory.
#include "server/CBoardDatabase.h"

#include <sys/stat.h>

#include <memory>

#include "server/BoardSecrets.h"
#include "server/BoardTable.h"
#include "server/RecordClock.h"

namespace {

const Field4info kHistoryFields[] = {
    {"email", 'C', 100, 0},   {"status", 'L', 0, 0}, {"message", 'C', 80, 0},
    {"datetime", 'N', 10, 0}, {"change", 'C', 1, 0}, {nullptr, 0, 0, 0},
};

}  // namespace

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

long CBoardDatabase::LoadSecrets() {
    CSingleLock lock(m_csTables);
    std::string strKey;
    std::string strReset;
    long rc = LoadDigestKey(strKey);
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

bool CBoardDatabase::CreateTable(const std::string& strPath, const Field4info* pFields) {
    accessMode = XB_ACCESS_EXCLUSIVE;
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
    CreateTable(m_strHistoryTable, kHistoryFields);
}

void CBoardDatabase::SettleTables() {
    CSingleLock lock(m_csTables);
    for (const std::string* pPath : {&m_strUserTable, &m_strHistoryTable}) {
        struct stat st {};
        if (lstat(pPath->c_str(), &st) != 0) {
            continue;  // a missing table is the load's or the purge's business
        }
        CBoardTable table(this, *pPath);
        if (!table.IsOpen()) {
            continue;
        }
        Data4* pData = table.Get();
        bool bMarked = false;
        for (int rc = d4top(pData); rc == 0 && !bMarked; rc = d4skip(pData, 1)) {
            bMarked = d4deleted(pData) != 0;
        }
        if (bMarked) {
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

    CBoardTable table(this, m_strUserTable);
    Field4* fEmail = table.Field("email");
    Field4* fFName = table.Field("fname");
    Field4* fLName = table.Field("lname");
    Field4* fPassword = table.Field("password");
    Field4* fDeptId = table.Field("deptid");
    Field4* fStatus = table.Field("status");
    Field4* fMessage = table.Field("message");
    Field4* fDateTime = table.Field("datetime");
    Field4* fSettings = table.Field("settings");
    Field4* fInfoVer = table.Field("infover");
    Field4memo* fUserInfo = table.Field("userinfo");
    if (table.IsOpen()) {
        Data4* pData = table.Get();
        for (int rc = d4top(pData); rc == 0; rc = d4skip(pData, 1)) {
            if (IsDepartmentRecord(fFName, DEPARTMENT_MARKER)) {
                auto pDepartment = std::make_unique<CDepartment>();
                pDepartment->SetName(fMessage->str());
                pDepartment->SetId(static_cast<int32_t>(f4long(fDeptId)));
                m_Departments.AddTail(std::move(pDepartment));
                continue;
            }
            auto pUser = std::make_unique<CUserInfo>();
            pUser->SetEmail(fEmail->str());
            pUser->SetFName(fFName->str());
            pUser->SetLName(fLName->str());
            pUser->SetPassword(static_cast<int32_t>(f4long(fPassword)));
            pUser->SetDeptId(static_cast<int32_t>(f4long(fDeptId)));
            pUser->SetStatus(static_cast<char>(*fStatus) == 'T' ? 1 : 0);
            pUser->SetMessage(fMessage->str());
            pUser->SetDateTime(static_cast<int32_t>(f4long(fDateTime)));
            pUser->SetSettings(static_cast<int32_t>(f4long(fSettings)));
            pUser->SetUserInfo(static_cast<int32_t>(f4long(fInfoVer)), f4memoStr(fUserInfo));
            m_Users.AddTail(std::move(pUser));
        }
    }
    table.Close();
    m_tLastLoad = GetRecordTime();
}
