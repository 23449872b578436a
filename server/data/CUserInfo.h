// One user of the board as the server holds it in memory: the fields of its user record, the
// in-memory deletion mark and the times of its last changes, which the clients' poll compares.
#pragma once

#include <cstdint>
#include <string>

#include "server/data/CReplyHeadCache.h"

// Rights bits of the settings value. USER_DELETED exists in memory only; the table never holds it.
constexpr int32_t USER_ADMINISTRATOR = 1;
constexpr int32_t USER_RECEPTIONIST = 2;
constexpr int32_t USER_DELETED = 0x8000;

class CUserInfo {
public:
    // Texts empty, numbers 0, both change times the current time.
    CUserInfo();
    CUserInfo(const CUserInfo&) = delete;
    CUserInfo& operator=(const CUserInfo&) = delete;

    const std::string& GetEmail() const { return m_strEmail; }
    const std::string& GetFName() const { return m_strFName; }
    const std::string& GetLName() const { return m_strLName; }
    const std::string& GetMessage() const { return m_strMessage; }
    const std::string& GetUserInfo() const { return m_strUserInfo; }
    int32_t GetPassword() const { return m_nPassword; }
    int32_t GetDeptId() const { return m_nDeptId; }
    int32_t GetStatus() const { return m_nStatus; }
    int32_t GetDateTime() const { return m_tDateTime; }
    int32_t GetSettings() const { return m_nSettings; }
    int32_t GetLastModified() const { return m_tLastModified; }
    int32_t GetInfoVer() const { return m_nInfoVer; }
    int32_t GetInfoModified() const { return m_tInfoModified; }

    // The bit values themselves: 1 or 0, 2 or 0, 0x8000 or 0.
    int32_t IsAdministrator() const { return m_nSettings & USER_ADMINISTRATOR; }
    int32_t IsReceptionist() const { return m_nSettings & USER_RECEPTIONIST; }
    int32_t IsDeleted() const { return m_nSettings & USER_DELETED; }

    // Every setter stamps m_tLastModified, also when the value is unchanged. The text setters
    // store the text trimmed of white space at both ends.
    void SetEmail(const std::string& strEmail);
    void SetFName(const std::string& strFName);
    void SetLName(const std::string& strLName);
    void SetMessage(const std::string& strMessage);
    void SetPassword(int32_t nPassword);
    void SetDeptId(int32_t nDeptId);
    void SetStatus(int32_t nStatus);
    void SetDateTime(int32_t tDateTime);
    void SetSettings(int32_t nSettings);
    void SetAdministrator(int32_t bAdministrator);
    void SetReceptionist(int32_t bReceptionist);
    void SetDeleted();
    // Stores the text untrimmed; stamps m_tInfoModified with the same time as m_tLastModified.
    void SetUserInfo(int32_t nInfoVer, const std::string& strUserInfo);

    // Room for the user's record in a poll's reply up to the user information, which the
    // reply's writer fills: empty after every change of the user, so that what it holds was
    // written for the user as it is now (see CReplyHeadCache).
    std::string& ReplyHeadCache() const { return m_replyHead.For(m_nChanges); }

private:
    // Every change of a member ends here: the change time, and the count the reply head is
    // kept against.
    void Stamp();

    std::string m_strEmail;
    std::string m_strFName;
    std::string m_strLName;
    int32_t m_nPassword = 0;
    int32_t m_nDeptId = 0;
    int32_t m_nStatus = 0;
    std::string m_strMessage;
    int32_t m_tDateTime = 0;
    int32_t m_nSettings = 0;
    int32_t m_tLastModified = 0;
    int32_t m_nInfoVer = 0;
    std::string m_strUserInfo;
    int32_t m_tInfoModified = 0;
    // The changes made so far, the reply head's key.
    uint64_t m_nChanges = 0;
    mutable CReplyHeadCache m_replyHead;
};
