// The pieces that the board and the administration handlers share.
#include "server/handlers/RequestHandler.h"

#include <ctime>

#include "core/CPacket.h"
#include "server/data/BoardText.h"
#include "server/data/CBoardDatabase.h"
#include "server/handlers/HandlerSupport.h"

// Rows are checked in order and the first whose value matches wins; the row's own value becomes
// the reply's result code.
CRequestResult MapResult(int32_t nValue, std::initializer_list<CResultRow> rows) {
    for (const CResultRow& row : rows) {
        if (row.nValue == nValue) {
            return {row.nValue, row.pszText};
        }
    }
    return {RESULT_ERROR, UNKNOWN_ERROR_TEXT};
}

int32_t ReadRequestInt(CPacket& request) {
    int32_t nValue = 0;
    request.ReadInt(nValue);
    return nValue;
}

std::string ReadRequestString(CPacket& request) {
    std::string str;
    request.ReadString(str);
    return str;
}

void EndReply(CPacket& reply) {
    reply.SetLength(reply.Seek(0, CMemFile::current));
}

void LogRequest(const CLogEvent& event) {
    // A record whose result text was never set is dropped here, not logged as an empty line.
    if (!event.m_strResult.empty()) {
        LogEvent(event);
    }
}

const CUserInfo* FindActiveUser(const std::string& strEmail) {
    const CUserInfo* pUser = g_Database.m_Users.FindByEmail(strEmail);
    // A user marked deleted is treated like an unknown e-mail, so a deleted requester is refused
    // the same way.
    if (pUser == nullptr || pUser->IsDeleted() != 0) {
        return nullptr;
    }
    return pUser;
}

const CUserInfo* CheckRequester(const std::string& strRequester, RequesterNeeds needs,
                                const std::string& strTargetEmail) {
    const CUserInfo* pRequester = FindActiveUser(strRequester);
    if (pRequester == nullptr) {
        return nullptr;
    }
    const bool bAdministrator = pRequester->IsAdministrator() != 0;
    switch (needs) {
        case RequesterNeeds::KnownUser:
            return pRequester;
        case RequesterNeeds::Administrator:
            return bAdministrator ? pRequester : nullptr;
        case RequesterNeeds::SelfOrAdministrator:
            return (bAdministrator || EqualsNoCase(strTargetEmail, strRequester)) ? pRequester
                                                                                  : nullptr;
    }
    // Reached only for a value outside the three enumerators; such a request is refused.
    return nullptr;
}

std::string FormatLogDate(int32_t tTime) {
    // A negative time is refused before conversion; localtime_r and strftime can still fail below
    // and give the same text.
    if (tTime < 0) {
        return "Invalid DateTime";
    }
    const std::time_t t = tTime;
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        return "Invalid DateTime";
    }
    // The short date of the "C" locale, which the server never changes: month/day/two-digit year.
    char buf[32];
    // strftime returns 0 when the text does not fit; the eight characters of the short form need 9
    // bytes of the 32.
    if (std::strftime(buf, sizeof(buf), "%m/%d/%y", &local) == 0) {
        return "Invalid DateTime";
    }
    return buf;
}
