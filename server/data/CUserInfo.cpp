// The in-memory user record: setters that trim texts and stamp the change times.
#include "server/data/CUserInfo.h"

#include "server/data/BoardText.h"
#include "server/data/RecordClock.h"

// m_tLastModified is declared before m_tInfoModified, so it is set first and both hold one reading
// of the clock.
CUserInfo::CUserInfo() : m_tLastModified(GetRecordTime()), m_tInfoModified(m_tLastModified) {}

// Raising m_nChanges makes the next ReplyHeadCache call empty the kept bytes.
void CUserInfo::Stamp() {
    m_tLastModified = GetRecordTime();
    ++m_nChanges;
}

// The e-mail index of CUserInfoList is not updated here; it keeps the key taken at AddTail.
void CUserInfo::SetEmail(const std::string& strEmail) {
    m_strEmail = TrimText(strEmail);
    Stamp();
}

void CUserInfo::SetFName(const std::string& strFName) {
    m_strFName = TrimText(strFName);
    Stamp();
}

void CUserInfo::SetLName(const std::string& strLName) {
    m_strLName = TrimText(strLName);
    Stamp();
}

void CUserInfo::SetMessage(const std::string& strMessage) {
    m_strMessage = TrimText(strMessage);
    Stamp();
}

void CUserInfo::SetPassword(int32_t nPassword) {
    m_nPassword = nPassword;
    Stamp();
}

void CUserInfo::SetDeptId(int32_t nDeptId) {
    m_nDeptId = nDeptId;
    Stamp();
}

void CUserInfo::SetStatus(int32_t nStatus) {
    m_nStatus = nStatus;
    Stamp();
}

void CUserInfo::SetDateTime(int32_t tDateTime) {
    m_tDateTime = tDateTime;
    Stamp();
}

// Replaces the whole value, USER_DELETED included: the only setter that can clear that bit.
void CUserInfo::SetSettings(int32_t nSettings) {
    m_nSettings = nSettings;
    Stamp();
}

// Any non-zero value sets the bit; only that bit changes, e.g. settings 3 with 0 become 2.
void CUserInfo::SetAdministrator(int32_t bAdministrator) {
    if (bAdministrator != 0) {
        m_nSettings |= USER_ADMINISTRATOR;
    } else {
        m_nSettings &= ~USER_ADMINISTRATOR;
    }
    Stamp();
}

void CUserInfo::SetReceptionist(int32_t bReceptionist) {
    if (bReceptionist != 0) {
        m_nSettings |= USER_RECEPTIONIST;
    } else {
        m_nSettings &= ~USER_RECEPTIONIST;
    }
    Stamp();
}

void CUserInfo::SetDeleted() {
    m_nSettings |= USER_DELETED;
    Stamp();
}

// Stamp runs first so that m_tInfoModified copies the same time it just wrote.
void CUserInfo::SetUserInfo(int32_t nInfoVer, const std::string& strUserInfo) {
    m_nInfoVer = nInfoVer;
    m_strUserInfo = strUserInfo;
    Stamp();
    m_tInfoModified = m_tLastModified;
}
