// The administration requests of the board's clients: users, their rights, passwords and
// names, and the departments. Each reads its fields, judges its requester, calls one operation
// of the data layer, logs one line and answers the result code.
#include <cstdint>
#include <string>

#include "core/CPacket.h"
#include "server/data/CBoardDatabase.h"
#include "server/handlers/HandlerSupport.h"
#include "server/handlers/RequestHandler.h"

namespace {

// The answer to a request whose requester is refused: the data layer is not called.
CRequestResult Refused() {
    // This is the same code and text that MapResult gives an unlisted value, so a refused
    // requester and an unexpected data-layer value look alike in the reply and in the log line.
    return {RESULT_ERROR, UNKNOWN_ERROR_TEXT};
}

// Logs the record with the result text, then writes the result code and ends the reply.
void Answer(CLogEvent event, const CRequestResult& result, CPacket& reply) {
    // The text is set before logging; Refused and every row text in this file are non-empty, so
    // each administration request leaves exactly one log line.
    event.m_strResult = result.strText;
    LogRequest(event);
    // The reply body is the result code alone, ended at that write.
    reply.WriteInt(result.nCode);
    EndReply(reply);
}

CLogEvent MakeEvent(const char* pszAction, const std::string& strUser,
                    const std::string& strRequester) {
    // The user field names the subject of the request and the detail field the requester's e-mail,
    // whether the request is refused or not.
    CLogEvent event;
    event.m_strAction = pszAction;
    event.m_strUser = strUser;
    event.m_strDetail = strRequester;
    return event;
}

// The name of a department not marked deleted; empty when there is none.
std::string DepartmentName(int32_t nId) {
    // An id with no such department gives the empty name, so the log line then names no
    // department.
    const CDepartment* pDepartment = g_Database.m_Departments.FindById(nId, 0);
    return pDepartment != nullptr ? pDepartment->GetName() : std::string();
}

}  // namespace

void CRequestHandler::HandleAddUser(CPacket& request, CPacket& reply) {
    // The leading integer of the request body is read only to move past it; its value is not used.
    ReadRequestInt(request);
    const std::string strEmail = ReadRequestString(request);
    const std::string strFName = ReadRequestString(request);
    const std::string strLName = ReadRequestString(request);
    const std::string strPassword = ReadRequestString(request);
    // On the wire the department id comes before the two rights.
    const int32_t nDeptId = ReadRequestInt(request);
    const int32_t bAdministrator = ReadRequestInt(request);
    const int32_t bReceptionist = ReadRequestInt(request);
    // Every field is read before the requester is judged, so even a refused request logs the
    // e-mail it was about.
    const std::string strRequester = ReadRequestString(request);

    const CLogEvent event = MakeEvent("Add User", strEmail, strRequester);
    CRequestResult result = Refused();
    // Only an administrator may add a user; for anyone else AddUser is never called and the reply
    // is 1.
    if (CheckRequester(strRequester, RequesterNeeds::Administrator) != nullptr) {
        // A value outside the three rows, for example RESULT_NOT_FOUND, answers 1 with "Unknown
        // Error".
        result = MapResult(g_Database.AddUser(strEmail, strFName, strLName, strPassword,
                                              bAdministrator, bReceptionist, nDeptId),
                           {{RESULT_SUCCESS, "User Added"},
                            {RESULT_TOO_LONG, "E-mail Address Too Long"},
                            {RESULT_ALREADY_EXISTS, "User Already Exists"}});
    }
    Answer(event, result, reply);
}

void CRequestHandler::HandleUpdateUserInfo(CPacket& request, CPacket& reply) {
    ReadRequestInt(request);
    const std::string strEmail = ReadRequestString(request);
    const int32_t nDeptId = ReadRequestInt(request);
    const std::string strUserInfo = ReadRequestString(request);
    const std::string strRequester = ReadRequestString(request);

    const CLogEvent event = MakeEvent("Update User Info", strEmail, strRequester);
    CRequestResult result = Refused();
    // A user without the administrator right may change only the record of their own e-mail.
    if (CheckRequester(strRequester, RequesterNeeds::SelfOrAdministrator, strEmail) != nullptr) {
        result = MapResult(g_Database.UpdateUserInfo(strEmail, nDeptId, strUserInfo),
                           {{RESULT_SUCCESS, "User Info Updated"},
                            {RESULT_NOT_FOUND, "User Not Found"},
                            {RESULT_TOO_LONG, "User Info Too Long"}});
    }
    Answer(event, result, reply);
}

void CRequestHandler::HandleDeleteUser(CPacket& request, CPacket& reply) {
    ReadRequestInt(request);
    const std::string strEmail = ReadRequestString(request);
    const std::string strRequester = ReadRequestString(request);

    const CLogEvent event = MakeEvent("Delete User", strEmail, strRequester);
    CRequestResult result = Refused();
    if (CheckRequester(strRequester, RequesterNeeds::Administrator) != nullptr) {
        // Deleting needs the administrator right, even for the requester's own e-mail.
        result = MapResult(g_Database.DeleteUser(strEmail), {{RESULT_SUCCESS, "User Deleted"},
                                                             {RESULT_NOT_FOUND, "User Not Found"}});
    }
    Answer(event, result, reply);
}

void CRequestHandler::HandleModifyRights(CPacket& request, CPacket& reply) {
    ReadRequestInt(request);
    const std::string strEmail = ReadRequestString(request);
    const int32_t bAdministrator = ReadRequestInt(request);
    const int32_t bReceptionist = ReadRequestInt(request);
    const std::string strRequester = ReadRequestString(request);

    const CLogEvent event = MakeEvent("Modify Rights", strEmail, strRequester);
    CRequestResult result = Refused();
    // Rights changes need the administrator right, so no user can grant themselves a right.
    if (CheckRequester(strRequester, RequesterNeeds::Administrator) != nullptr) {
        // The text names what the request grants, the administrator right first.
        const char* pszRights = bAdministrator != 0  ? "Administrator"
                                : bReceptionist != 0 ? "Receptionist"
                                                     : "Normal";
        // Both rights go to the data layer as sent; with 1 and 1 the log text reads
        // "Administrator", with 0 and 0 "Normal", and that text is logged only on success.
        result = MapResult(g_Database.ModifyRights(strEmail, bAdministrator, bReceptionist),
                           {{RESULT_SUCCESS, pszRights}, {RESULT_NOT_FOUND, "User Not Found"}});
    }
    Answer(event, result, reply);
}

void CRequestHandler::HandleChangeUserPassword(CPacket& request, CPacket& reply) {
    ReadRequestInt(request);
    const std::string strEmail = ReadRequestString(request);
    const std::string strNewPassword = ReadRequestString(request);
    const std::string strOldPassword = ReadRequestString(request);
    const std::string strRequester = ReadRequestString(request);

    const CLogEvent event = MakeEvent("Change User Password", strEmail, strRequester);
    CRequestResult result = Refused();
    if (const CUserInfo* pRequester =
            CheckRequester(strRequester, RequesterNeeds::SelfOrAdministrator, strEmail)) {
        // Only an administrator may give the password reset value in place of the old password.
        const int32_t bResetAllowed = pRequester->IsAdministrator() != 0 ? 1 : 0;
        // Refused requesters never reach ChangeUserPassword; a mismatched old password comes back
        // as RESULT_WRONG_PASSWORD and is logged as "Incorrect Old Password".
        result = MapResult(
            g_Database.ChangeUserPassword(strEmail, strNewPassword, strOldPassword, bResetAllowed),
            {{RESULT_SUCCESS, "Password Changed"},
             {RESULT_NOT_FOUND, "User Not Found"},
             {RESULT_WRONG_PASSWORD, "Incorrect Old Password"}});
    }
    Answer(event, result, reply);
}

void CRequestHandler::HandleAddDepartment(CPacket& request, CPacket& reply) {
    ReadRequestInt(request);
    const std::string strName = ReadRequestString(request);
    const std::string strRequester = ReadRequestString(request);

    CLogEvent event = MakeEvent("Add Department", strName, strRequester);
    CRequestResult result = Refused();
    // Stays 0 unless the department is added, so that every reply carries an id.
    int32_t nId = 0;
    if (CheckRequester(strRequester, RequesterNeeds::Administrator) != nullptr) {
        // AddDepartment fills nId through its reference; when the requester is refused it is not
        // called and nId keeps 0.
        result = MapResult(g_Database.AddDepartment(strName, nId),
                           {{RESULT_SUCCESS, "Department Added"},
                            {RESULT_TOO_LONG, "Department Name Too Long"},
                            {RESULT_ALREADY_EXISTS, "Already Exists"}});
    }
    // Answer is not used here because the reply carries a second field: the result code, then the
    // id, for example 0 and the new id, or 1 and 0 when refused.
    event.m_strResult = result.strText;
    LogRequest(event);
    reply.WriteInt(result.nCode);
    reply.WriteInt(nId);
    EndReply(reply);
}

void CRequestHandler::HandleDeleteDepartment(CPacket& request, CPacket& reply) {
    ReadRequestInt(request);
    // The department is named by its id, the integer right after the skipped leading one.
    const int32_t nId = ReadRequestInt(request);
    const std::string strRequester = ReadRequestString(request);

    // The name is taken before the department goes.
    const CLogEvent event = MakeEvent("Delete Department", DepartmentName(nId), strRequester);
    CRequestResult result = Refused();
    // The requester is judged after the name was read, so a refused delete still logs the
    // department's name.
    if (CheckRequester(strRequester, RequesterNeeds::Administrator) != nullptr) {
        result = MapResult(
            g_Database.DeleteDepartment(nId),
            {{RESULT_SUCCESS, "Department Deleted"}, {RESULT_NOT_FOUND, "Department Not Found"}});
    }
    Answer(event, result, reply);
}

void CRequestHandler::HandleRenameDepartment(CPacket& request, CPacket& reply) {
    ReadRequestInt(request);
    const int32_t nId = ReadRequestInt(request);
    const std::string strNewName = ReadRequestString(request);
    const std::string strRequester = ReadRequestString(request);

    CLogEvent event =
        MakeEvent("Rename Department", DepartmentName(nId) + " to " + strNewName, strRequester);
    CRequestResult result = Refused();
    if (CheckRequester(strRequester, RequesterNeeds::Administrator) != nullptr) {
        result = MapResult(g_Database.RenameDepartment(nId, strNewName),
                           {{RESULT_SUCCESS, "Department Renamed"},
                            {RESULT_NOT_FOUND, "Department Not Found"},
                            {RESULT_TOO_LONG, "Department Name Too Long"},
                            {RESULT_ALREADY_EXISTS, "Already Exists"}});
        // Only this result replaces the user field; every other result keeps the old-to-new text.
        if (result.nCode == RESULT_ALREADY_EXISTS) {
            // The name in the way is what the line names.
            event.m_strUser = strNewName;
        }
    }
    Answer(event, result, reply);
}

void CRequestHandler::HandleChangeUserName(CPacket& request, CPacket& reply) {
    ReadRequestInt(request);
    const std::string strEmail = ReadRequestString(request);
    const std::string strFName = ReadRequestString(request);
    const std::string strLName = ReadRequestString(request);
    const std::string strRequester = ReadRequestString(request);

    const CLogEvent event = MakeEvent("Change User Name", strEmail, strRequester);
    CRequestResult result = Refused();
    // As with user info, a non-administrator may rename only themselves.
    if (CheckRequester(strRequester, RequesterNeeds::SelfOrAdministrator, strEmail) != nullptr) {
        // The names as the request sent them; the data layer stores them trimmed.
        const std::string strChanged = "Name Changed (" + strFName + " " + strLName + ")";
        // MapResult copies the row text into result.strText, so the pointer from c_str() only has
        // to last through the call.
        result =
            MapResult(g_Database.ChangeUserName(strEmail, strFName, strLName),
                      {{RESULT_SUCCESS, strChanged.c_str()}, {RESULT_NOT_FOUND, "User Not Found"}});
    }
    Answer(event, result, reply);
}
