// The user operations of the data layer: each changes the user table first and then the
// matching user in memory; a status change also appends a status-history record.
#include <memory>

#include "core/CServerSettings.h"
#include "server/BoardTable.h"
#include "server/CBoardDatabase.h"
#include "server/PasswordDigest.h"
#include "server/RecordClock.h"

namespace {

const Field4info kUserFields[] = {
    {"email", 'C', 100, 0},  {"fname", 'C', 20, 0},    {"lname", 'C', 20, 0},
    {"password", 'N', 8, 0}, {"deptid", 'N', 10, 0},   {"status", 'L', 0, 0},
    {"message", 'C', 80, 0}, {"datetime", 'N', 10, 0}, {"settings", 'N', 10, 0},
    {"infover", 'N', 10, 0}, {"userinfo", 'M', 0, 0},  {nullptr, 0, 0, 0},
};

// The counter of the user information runs from 1 to 32768 and then starts again at 1.
constexpr long kMaxInfoVer = 32768;

// Moves the scan to the next record whose e-mail matches, starting with the current one
// (first: from the first record). True when the table stands on such a record.
bool SeekUser(Data4* pData, const Field4* fEmail, const std::string& strEmail, bool bFirst) {
    for (int rc = bFirst ? d4top(pData) : d4skip(pData, 1); rc == 0; rc = d4skip(pData, 1)) {
        if (EmailMatches(fEmail, strEmail)) {
            return true;
        }
    }
    return false;
}

// Locks the current record and reads it again, before its fields are read for a change.
void LockCurrent(Data4* pData) {
    d4lock(pData, d4recNo(pData), 1);
    d4refreshRecord(pData);
}

std::string LeftOf(const std::string& text, size_t width) {
    return text.substr(0, width);
}

// A user whose first name is the marker would load as a department (and share a real one's id).
bool IsMarkerName(const std::string& strFName) {
    return EqualsNoCase(TrimView(strFName), DEPARTMENT_MARKER);
}

}  // namespace

std::string GetStatusChangeCode(const std::string& strSource, const std::string& strEmail) {
    if (EqualsNoCase(strSource, strEmail)) {
        return "";
    }
    if (EqualsNoCase(strSource, "Calendar Event")) {
        return "C";
    }
    if (EqualsNoCase(strSource, "Auto Check IN") || EqualsNoCase(strSource, "Auto Check OUT")) {
        return "A";
    }
    if (strSource.starts_with("(Remote)")) {
        return "M";
    }
    return "R";
}

int32_t CBoardDatabase::BuildDatabase(const std::string& strEmail, const std::string& strFName,
                                      const std::string& strLName, const std::string& strPassword) {
    CSingleLock lock(m_csTables);
    // Every digest of the new table depends on the key: without one (the store refused it)
    // nothing is built.
    if (m_strDigestKey.empty() && (LoadSecrets() != 0 || m_strDigestKey.empty())) {
        return 1;
    }
    // The error hook ends the process when the user table exists; should it return, nothing is
    // added to a table that this call did not create.
    if (!CreateTable(m_strUserTable, kUserFields)) {
        return 1;
    }
    AddUser(strEmail, strFName, strLName, strPassword, 1, 0, 0);
    CreateHistoryTable();
    return 1;
}

int32_t CBoardDatabase::AddUser(const std::string& strGivenEmail, const std::string& strFName,
                                const std::string& strLName, const std::string& strPassword,
                                int32_t bAdministrator, int32_t bReceptionist, int32_t nDeptId) {
    CSingleLock lock(m_csTables);
    // The blank-padded field cannot keep white space at the end, and the scans compare trimmed
    // texts: an address with white space around it is the same user as without.
    const std::string strEmail = TrimText(strGivenEmail);
    if (strEmail.size() > EMAIL_FIELD_WIDTH) {
        return RESULT_TOO_LONG;
    }
    if (IsMarkerName(strFName)) {
        return RESULT_ERROR;
    }
    // Only memory is asked whether the user exists; a user deleted since the last load gives
    // way to the new one.
    if (CUserInfo* pOld = m_Users.FindByEmail(strEmail)) {
        if (!pOld->IsDeleted()) {
            return RESULT_ALREADY_EXISTS;
        }
        m_Users.Remove(pOld);
    }
    int32_t nSettings = 0;
    if (bAdministrator != 0) {
        nSettings |= USER_ADMINISTRATOR;
    }
    if (bReceptionist != 0) {
        nSettings |= USER_RECEPTIONIST;
    }
    const int32_t nDigest = GetPasswordDigest(m_strDigestKey, UpperCasePassword(strPassword));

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
    if (!table.IsOpen()) {
        return RESULT_ERROR;
    }
    Data4* pData = table.Get();
    d4appendStart(pData, 0);
    d4blank(pData);
    fEmail->assign(strEmail);
    fFName->assign(strFName);
    fLName->assign(strLName);
    fPassword->assignLong(nDigest);
    fStatus->assign("F");
    fDeptId->assignLong(nDeptId);
    fMessage->assign("");
    fDateTime->assignLong(GetRecordTime());
    fSettings->assignLong(nSettings);
    fInfoVer->assignLong(0);
    fUserInfo->assign("");
    d4append(pData);
    table.Close();

    // Memory holds what the table holds: the names cut to their fields.
    auto pUser = std::make_unique<CUserInfo>();
    pUser->SetEmail(strEmail);
    pUser->SetFName(LeftOf(strFName, NAME_FIELD_WIDTH));
    pUser->SetLName(LeftOf(strLName, NAME_FIELD_WIDTH));
    pUser->SetPassword(nDigest);
    pUser->SetDeptId(nDeptId);
    pUser->SetDateTime(GetRecordTime());
    pUser->SetSettings(nSettings);
    m_Users.AddTail(std::move(pUser));
    return RESULT_SUCCESS;
}

int32_t CBoardDatabase::DeleteUser(const std::string& strEmail) {
    CSingleLock lock(m_csTables);
    CBoardTable table(this, m_strUserTable);
    Field4* fEmail = table.Field("email");
    if (!table.IsOpen()) {
        return RESULT_ERROR;
    }
    Data4* pData = table.Get();
    // The deletion stays in the handle and reaches the file only in the packed copy, whose
    // rename is the one moment the user goes: a kill before it leaves the user as it was.
    if (d4deferChanges(pData) != 0) {
        return RESULT_ERROR;
    }
    if (!SeekUser(pData, fEmail, strEmail, true)) {
        return RESULT_NOT_FOUND;
    }
    d4delete(pData);
    const bool bPacked = d4pack(pData) == 0;
    table.Close();
    if (!bPacked) {
        return RESULT_ERROR;
    }

    if (CUserInfo* pUser = m_Users.FindByEmail(strEmail)) {
        pUser->SetDeleted();
    }
    return RESULT_SUCCESS;
}

int32_t CBoardDatabase::ChangeUserName(const std::string& strEmail, const std::string& strFName,
                                       const std::string& strLName) {
    CSingleLock lock(m_csTables);
    if (IsMarkerName(strFName)) {
        return RESULT_ERROR;
    }
    CBoardTable table(this, m_strUserTable);
    Field4* fEmail = table.Field("email");
    Field4* fFName = table.Field("fname");
    Field4* fLName = table.Field("lname");
    if (!table.IsOpen()) {
        return RESULT_ERROR;
    }
    Data4* pData = table.Get();
    if (!SeekUser(pData, fEmail, strEmail, true)) {
        return RESULT_NOT_FOUND;
    }
    LockCurrent(pData);
    fFName->assign(strFName);
    fLName->assign(strLName);
    table.Close();

    if (CUserInfo* pUser = m_Users.FindByEmail(strEmail)) {
        pUser->SetFName(LeftOf(strFName, NAME_FIELD_WIDTH));
        pUser->SetLName(LeftOf(strLName, NAME_FIELD_WIDTH));
    }
    return RESULT_SUCCESS;
}

int32_t CBoardDatabase::SetUserStatus(const std::string& strEmail, int32_t nStatus,
                                      const std::string& strMessage, const std::string& strSource,
                                      int32_t tDateTime) {
    CSingleLock lock(m_csTables);
    const int32_t dt = tDateTime > 0 ? tDateTime : GetRecordTime();
    const char* status = nStatus != 0 ? "T" : "F";
    {
        CBoardTable table(this, m_strUserTable);
        Field4* fEmail = table.Field("email");
        Field4* fStatus = table.Field("status");
        Field4* fMessage = table.Field("message");
        Field4* fDateTime = table.Field("datetime");
        if (!table.IsOpen()) {
            return RESULT_ERROR;
        }
        Data4* pData = table.Get();
        if (!SeekUser(pData, fEmail, strEmail, true)) {
            return RESULT_NOT_FOUND;
        }
        LockCurrent(pData);
        fStatus->assign(status);
        fMessage->assign(strMessage);
        fDateTime->assignLong(dt);
        table.Close();
    }

    if (CUserInfo* pUser = m_Users.FindByEmail(strEmail)) {
        pUser->SetStatus(nStatus);
        pUser->SetMessage(LeftOf(strMessage, MESSAGE_FIELD_WIDTH));
        pUser->SetDateTime(dt);
    }

    // The setting is read now: the settings-changed notice may have switched it since the start.
    if (g_Settings.m_bStatusHistory != 0) {
        CSingleLock historyLock(g_csHistory);
        CBoardTable history(this, m_strHistoryTable);
        Field4* fEmail = history.Field("email");
        Field4* fStatus = history.Field("status");
        Field4* fMessage = history.Field("message");
        Field4* fDateTime = history.Field("datetime");
        Field4* fChange = history.Field("change");
        if (history.IsOpen()) {
            Data4* pData = history.Get();
            d4appendStart(pData, 0);
            d4blank(pData);
            fEmail->assign(strEmail);
            fStatus->assign(status);
            fMessage->assign(strMessage);
            fDateTime->assignLong(dt);
            fChange->assign(GetStatusChangeCode(strSource, strEmail));
            d4append(pData);
        }
        history.Close();
    }
    return RESULT_SUCCESS;
}

int32_t CBoardDatabase::ModifyRights(const std::string& strEmail, int32_t bAdministrator,
                                     int32_t bReceptionist) {
    CSingleLock lock(m_csTables);
    CBoardTable table(this, m_strUserTable);
    Field4* fEmail = table.Field("email");
    Field4* fSettings = table.Field("settings");
    if (!table.IsOpen()) {
        return RESULT_ERROR;
    }
    Data4* pData = table.Get();
    if (!SeekUser(pData, fEmail, strEmail, true)) {
        return RESULT_NOT_FOUND;
    }
    LockCurrent(pData);
    long nSettings = f4long(fSettings);
    if (bAdministrator != 0) {
        nSettings |= USER_ADMINISTRATOR;
    } else {
        nSettings &= ~static_cast<long>(USER_ADMINISTRATOR);
    }
    if (bReceptionist != 0) {
        nSettings |= USER_RECEPTIONIST;
    } else {
        nSettings &= ~static_cast<long>(USER_RECEPTIONIST);
    }
    fSettings->assignLong(nSettings);
    table.Close();

    if (CUserInfo* pUser = m_Users.FindByEmail(strEmail)) {
        pUser->SetAdministrator(bAdministrator);
        pUser->SetReceptionist(bReceptionist);
    }
    return RESULT_SUCCESS;
}

int32_t CBoardDatabase::UpdateUserInfo(const std::string& strEmail, int32_t nDeptId,
                                       const std::string& strUserInfo) {
    CSingleLock lock(m_csTables);
    CBoardTable table(this, m_strUserTable);
    Field4* fEmail = table.Field("email");
    Field4* fDeptId = table.Field("deptid");
    Field4* fInfoVer = table.Field("infover");
    Field4memo* fUserInfo = table.Field("userinfo");
    if (!table.IsOpen()) {
        return RESULT_ERROR;
    }
    Data4* pData = table.Get();
    bool bFound = false;
    long nInfoVer = 0;
    // Every matching record is changed; each reaches the file when the scan moves on from it
    // or when the table is closed.
    for (bool bFirst = true; SeekUser(pData, fEmail, strEmail, bFirst); bFirst = false) {
        LockCurrent(pData);
        nInfoVer = f4long(fInfoVer) + 1;
        if (nInfoVer > kMaxInfoVer) {
            nInfoVer = 1;
        }
        fDeptId->assignLong(nDeptId);
        fInfoVer->assignLong(nInfoVer);
        fUserInfo->assign(strUserInfo);
        bFound = true;
    }
    // The texts this replaced are reclaimed here, where they pile up.
    if (bFound) {
        d4compactMemo(pData);
    }
    table.Close();
    if (!bFound) {
        return RESULT_NOT_FOUND;
    }

    if (CUserInfo* pUser = m_Users.FindByEmail(strEmail)) {
        pUser->SetDeptId(nDeptId);
        pUser->SetUserInfo(static_cast<int32_t>(nInfoVer), strUserInfo);
    }
    return RESULT_SUCCESS;
}

int32_t CBoardDatabase::ChangeUserPassword(const std::string& strEmail,
                                           const std::string& strNewPassword,
                                           const std::string& strOldPassword,
                                           int32_t bResetAllowed) {
    CSingleLock lock(m_csTables);
    const int32_t nNewDigest = GetPasswordDigest(m_strDigestKey, UpperCasePassword(strNewPassword));
    const int32_t nOldDigest = GetPasswordDigest(m_strDigestKey, UpperCasePassword(strOldPassword));

    CBoardTable table(this, m_strUserTable);
    Field4* fEmail = table.Field("email");
    Field4* fPassword = table.Field("password");
    if (!table.IsOpen()) {
        return RESULT_ERROR;
    }
    Data4* pData = table.Get();
    if (!SeekUser(pData, fEmail, strEmail, true)) {
        return RESULT_NOT_FOUND;
    }
    LockCurrent(pData);
    const bool bAccepted =
        f4long(fPassword) == nOldDigest || (bResetAllowed != 0 && !m_strPasswordReset.empty() &&
                                            EqualsNoCase(strOldPassword, m_strPasswordReset));
    if (!bAccepted) {
        table.Close();
        return RESULT_WRONG_PASSWORD;
    }
    fPassword->assignLong(nNewDigest);
    table.Close();

    if (CUserInfo* pUser = m_Users.FindByEmail(strEmail)) {
        pUser->SetPassword(nNewDigest);
    }
    return RESULT_SUCCESS;
}
