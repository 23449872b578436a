// Pieces that every request handler shares: reading request fields, ending a reply, turning a
// data-layer value into a result code and text, logging the request and judging the requester.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "server/handlers/RequestLog.h"

class CPacket;
class CUserInfo;

// The result text of a refused request and of a data-layer value a handler does not expect.
inline constexpr const char* UNKNOWN_ERROR_TEXT = "Unknown Error";

// A result code of a reply and the result text of its log line; the two always come together.
struct CRequestResult {
    int32_t nCode;
    std::string strText;
};

// One row of a handler's table of results: a data-layer value and its result text. The value is
// also the result code of the reply.
struct CResultRow {
    int32_t nValue;
    const char* pszText;
};

// The row of the value, or result 1 with "Unknown Error" when the table does not list it.
CRequestResult MapResult(int32_t nValue, std::initializer_list<CResultRow> rows);

// Fields of a request body; a field beyond the end of the body reads as 0 or the empty text.
int32_t ReadRequestInt(CPacket& request);
std::string ReadRequestString(CPacket& request);

// Ends the reply at its current position, so that nothing of an earlier, longer reply in the
// reused packet goes out behind it.
void EndReply(CPacket& reply);

// Hands the record to LogEvent when its result text is not empty.
void LogRequest(const CLogEvent& event);

// The user of that e-mail (letter case ignored) who is not marked deleted; null when memory
// holds no such user.
const CUserInfo* FindActiveUser(const std::string& strEmail);

// What a request needs of its requester beyond being a known user not marked deleted.
enum class RequesterNeeds {
    // Any known user (status history).
    KnownUser,
    // The administrator right (users, rights and departments).
    Administrator,
    // The administrator right unless the request is about the requester's own e-mail.
    SelfOrAdministrator,
};

// Judges the requester of a request about strTargetEmail; null when the request is refused,
// else the requester.
const CUserInfo* CheckRequester(const std::string& strRequester, RequesterNeeds needs,
                                const std::string& strTargetEmail = std::string());

// A time as the local date in the short form "MM/DD/YY"; "Invalid DateTime" for a time that
// has no local date (a negative one).
std::string FormatLogDate(int32_t tTime);
