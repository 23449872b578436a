// The everyday requests of the board's clients: connection test, sign-in, the poll for changes,
// status changes, the retired install-path request and the status-history query.
#include <cstdint>
#include <string>

#include "core/CPacket.h"
#include "core/CServerSettings.h"
#include "server/data/CBoardDatabase.h"
#include "server/data/PasswordDigest.h"
#include "server/data/RecordClock.h"
#include "server/handlers/HandlerSupport.h"
#include "server/handlers/RequestHandler.h"

namespace {

// The salted proof of a sign-in: the client may send, in place of the password, the decimal
// digest of the stored digest's decimal text taken with the salt as key. The salt is the
// digest's key, and a key must hold at least one character: an empty salt gives no proof.
bool SaltedProofMatches(const std::string& strSalt, int32_t nStoredDigest,
                        const std::string& strUpperPassword) {
    if (strSalt.empty()) {
        return false;
    }
    const std::string strStored = std::to_string(nStoredDigest);
    return std::to_string(GetPasswordDigest(strSalt, strStored)) == strUpperPassword;
}

// The user's record up to its user information, as a reply carries it.
void WriteUserHead(CPacket& out, const CUserInfo& user) {
    out.WriteString(user.GetEmail());
    out.WriteString(user.GetFName());
    out.WriteString(user.GetLName());
    out.WriteInt(user.GetDeptId());
    out.WriteInt(user.GetStatus());
    out.WriteString(user.GetMessage());
    out.WriteInt(user.GetDateTime());
    out.WriteInt(user.IsAdministrator());
    out.WriteInt(user.IsReceptionist());
    out.WriteInt(user.IsDeleted());
}

void WriteUserRecord(CPacket& reply, const CUserInfo& user, int32_t tSince) {
    // The head is written once after each change of the user and kept with it
    // (CUserInfo::ReplyHeadCache); a head that could not be built goes in directly.
    std::string& head = user.ReplyHeadCache();
    if (head.empty()) {
        CPacket bytes;
        WriteUserHead(bytes, user);
        if (!bytes.HasFailed()) {
            head.assign(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetLength());
        }
    }
    if (!head.empty()) {
        reply.Write(head.data(), static_cast<uint32_t>(head.size()));
    } else {
        WriteUserHead(reply, user);
    }
    // The user information is large and changes seldom: it goes out only when it changed
    // after the client's last poll, whatever the load times say.
    if (tSince < user.GetInfoModified()) {
        reply.WriteInt(user.GetInfoVer());
        reply.WriteString(user.GetUserInfo());
    } else {
        reply.WriteInt(int32_t{0});
        reply.WriteString(std::string());
    }
}

void WriteDepartmentRecord(CPacket& reply, const CDepartment& department) {
    reply.WriteString(department.GetName());
    reply.WriteInt(department.GetId());
    reply.WriteInt(department.IsDeleted());
}

}  // namespace

void CRequestHandler::HandleConnectionTest(CPacket& request, CPacket& reply) {
    ReadRequestInt(request);
    const std::string strEmail = ReadRequestString(request);

    CLogEvent event;
    event.m_strAction = "Connection Test";
    event.m_strUser = strEmail;

    // A user deleted since the last load still counts: the test asks only whether the server
    // knows the e-mail.
    const CRequestResult result = g_Database.m_Users.FindByEmail(strEmail) != nullptr
                                      ? CRequestResult{RESULT_SUCCESS, "Test Passed"}
                                      : CRequestResult{RESULT_NOT_FOUND, "User Not Found"};
    event.m_strResult = result.strText;
    LogRequest(event);

    reply.WriteInt(result.nCode);
    EndReply(reply);
}

void CRequestHandler::HandleUserLogin(CPacket& request, CPacket& reply) {
    ReadRequestInt(request);
    const std::string strEmail = ReadRequestString(request);
    const std::string strPassword = ReadRequestString(request);
    const std::string strSalt = ReadRequestString(request);

    CLogEvent event;
    event.m_strAction = "User Login";
    event.m_strUser = strEmail;

    CRequestResult result{RESULT_NOT_FOUND, "User Not Found"};
    int32_t bSignedIn = 0;
    int32_t nAdministrator = 0;
    int32_t nReceptionist = 0;
    if (const CUserInfo* pUser = FindActiveUser(strEmail)) {
        const std::string strUpper = UpperCasePassword(strPassword);
        const int32_t nStored = pUser->GetPassword();
        const bool bRight = GetPasswordDigest(g_Database.m_strDigestKey, strUpper) == nStored ||
                            SaltedProofMatches(strSalt, nStored, strUpper);
        if (bRight) {
            bSignedIn = 1;
            nAdministrator = pUser->IsAdministrator();
            nReceptionist = pUser->IsReceptionist();
            result = {RESULT_SUCCESS, "Login Successful"};
        } else {
            result = {RESULT_WRONG_PASSWORD, "Incorrect Password"};
        }
    }
    event.m_strResult = result.strText;
    LogRequest(event);

    reply.WriteInt(result.nCode);
    reply.WriteInt(bSignedIn);
    reply.WriteString(std::string());
    reply.WriteInt(static_cast<int32_t>(g_Settings.m_nVersion));
    reply.WriteInt(nAdministrator);
    reply.WriteInt(nReceptionist);
    reply.WriteString(std::string());
    EndReply(reply);
}

void CRequestHandler::HandleGetChanges(CPacket& request, CPacket& reply) {
    ReadRequestInt(request);
    const int32_t tSince = ReadRequestInt(request);
    const int32_t tClientLoad = ReadRequestInt(request);
    // A client polls again with this "now" as its "since", and only changes strictly after
    // "since" are sent. Records are stamped in whole seconds, so a change made later in the
    // second of this reply would carry this very time and never be sent. The reply's "now"
    // therefore leaves out the second still running: every change of that second is sent again
    // by the next poll (once more for those this reply holds already), none is lost.
    const int32_t tNow = GetRecordTime() - 1;
    const int32_t tLastLoad = g_Database.m_tLastLoad;
    // A client that loaded before the server's last full load holds records that may no longer
    // exist: it gets everything again.
    const bool bSendAll = tClientLoad != tLastLoad;

    // The two counts at offsets 4 and 8 are filled in once the records are written.
    reply.WriteInt(int32_t{0});
    reply.WriteInt(int32_t{0});
    reply.WriteInt(int32_t{0});
    reply.WriteInt(tNow);
    reply.WriteInt(tLastLoad);

    int32_t nUsers = 0;
    for (const auto& pUser : g_Database.m_Users) {
        if (bSendAll || tSince < pUser->GetLastModified()) {
            WriteUserRecord(reply, *pUser, tSince);
            ++nUsers;
        }
    }
    int32_t nDepartments = 0;
    for (const auto& pDepartment : g_Database.m_Departments) {
        if (bSendAll || tSince < pDepartment->GetLastModified()) {
            WriteDepartmentRecord(reply, *pDepartment);
            ++nDepartments;
        }
    }

    EndReply(reply);
    reply.Seek(4, CMemFile::begin);
    reply.WriteInt(nUsers);
    reply.WriteInt(nDepartments);
}

void CRequestHandler::HandleSetUserStatus(CPacket& request, CPacket& reply) {
    ReadRequestInt(request);
    const std::string strEmail = ReadRequestString(request);
    const int32_t nStatus = ReadRequestInt(request);
    const std::string strMessage = ReadRequestString(request);
    const std::string strSource = ReadRequestString(request);

    CLogEvent event;
    event.m_strAction = "Set User Status";
    event.m_strUser = strEmail;
    event.m_strDetail = strSource;

    // Date-time 0: the server's clock stamps every status change.
    const int32_t nValue = g_Database.SetUserStatus(strEmail, nStatus, strMessage, strSource, 0);
    std::string strStatusText = nStatus != 0 ? "In" : "Out";
    if (!strMessage.empty()) {
        strStatusText += " (" + strMessage + ")";
    }
    const CRequestResult result = MapResult(
        nValue, {{RESULT_SUCCESS, strStatusText.c_str()}, {RESULT_NOT_FOUND, "User not found"}});
    event.m_strResult = result.strText;
    LogRequest(event);

    reply.WriteInt(result.nCode);
    reply.WriteInt(GetRecordTime());
    EndReply(reply);
}

void CRequestHandler::HandleGetClientInstallPath(CPacket& request, CPacket& reply) {
    ReadRequestInt(request);
    CLogEvent event;
    event.m_strAction = "Get Client Install Path";
    event.m_strResult = "This command is Deprecated";
    event.m_strDetail = ReadRequestString(request);
    LogRequest(event);

    reply.WriteInt(RESULT_NOT_FOUND);
    reply.WriteString(std::string());
    EndReply(reply);
}

void CRequestHandler::HandleGetStatusHistory(CPacket& request, CPacket& reply) {
    const int32_t tNow = GetRecordTime();
    ReadRequestInt(request);
    const std::string strEmail = ReadRequestString(request);
    const int32_t tFrom = ReadRequestInt(request);
    const int32_t tTo = ReadRequestInt(request);
    const std::string strRequester = ReadRequestString(request);

    // The count at offset 4 is filled in once the records are written.
    reply.WriteInt(int32_t{0});
    reply.WriteInt(int32_t{0});
    reply.WriteInt(tNow);
    reply.WriteInt(static_cast<int32_t>(g_Settings.m_bStatusHistory));

    int32_t nRecords = 0;
    if (CheckRequester(strRequester, RequesterNeeds::KnownUser) != nullptr) {
        nRecords = g_Database.GetStatusHistory(strEmail, tFrom, tTo, reply);
    }
    EndReply(reply);
    reply.Seek(4, CMemFile::begin);
    reply.WriteInt(nRecords);

    CLogEvent event;
    event.m_strAction = "Get Status History " + FormatLogDate(tFrom) + " - " + FormatLogDate(tTo);
    event.m_strResult = "Records returned = " + std::to_string(nRecords);
    event.m_strUser = strEmail;
    event.m_strDetail = strRequester;
    LogRequest(event);
}
