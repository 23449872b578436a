// A suite's running board: an install with its first administrator made by BuildDB, the server
// running in console mode on it, and the verbs the tests use to talk to it and check its output.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/BoardFiles.h"
#include "support/ServerProcess.h"

// The first administrator that every session's BuildDB creates.
inline const std::string kAdminEmail = "admin@e2e.test";
inline const std::string kAdminPassword = "Adm1nPass";

// The four texts of a request-log record.
struct CLogFields {
    std::string action, result, user, detail;
};

class CBoardSession {
public:
    // Builds the tables with the first administrator, sets "Logging" and, when not empty, the
    // password reset value, starts the server and waits until it serves. Failures are reported
    // through Ok().
    explicit CBoardSession(bool bLogging, const std::string& passwordReset = "");
    ~CBoardSession();

    bool Ok() const { return m_bOk; }
    CTestInstall& Install() { return m_install; }
    CConsoleServer& Server() { return *m_server; }

    // One request and its reply; an empty reply (Size 0) when none came, reported as a failure.
    CReply Send(const CRequest& request);
    // The next printed line, "" (and a failure) when none came within a few seconds.
    std::string NextLine();
    // Expects the next printed line to be the record's queued line and, with "Logging" on, the
    // last daily log line to be the record stamped with a second from t0 to t1.
    void ExpectLogged(const CLogFields& log, std::time_t t0, std::time_t t1);
    // Sends the request and expects the reply's bytes and the record it logs.
    CReply ExpectExchange(const CRequest& request, const std::vector<uint8_t>& reply,
                          const CLogFields& log);
    // Adds a user through the administrator; a failure unless the server answers result 0.
    void AddUser(const std::string& email, const std::string& first, const std::string& last,
                 const std::string& password, int32_t deptId, bool admin, bool receptionist);
    // Adds a department through the administrator; its id.
    int32_t AddDepartment(const std::string& name);

    std::vector<CTableRecord> Users() { return ReadTable(m_install.UserTablePath()); }
    std::vector<CTableRecord> History() { return ReadTable(m_install.HistoryTablePath()); }
    // Every line of the daily logs of the local dates from t0 to t1 (one file, or two across
    // midnight), in order.
    std::vector<std::string> DailyLog(std::time_t t0, std::time_t t1);

    // Stops the server with the key x; its exit code (-1 when it did not end).
    int Stop();

private:
    CTestInstall m_install;
    std::unique_ptr<CConsoleServer> m_server;
    bool m_bLogging;
    bool m_bOk = false;
};

// The bytes of a reply built from fields, for comparing whole replies.
class CExpected {
public:
    CExpected& Int(int32_t value);
    CExpected& Str(const std::string& text);
    // A user record of a Get Changes reply as the server must build it from this table record
    // (loaded since: status 1 or 0 from the field) unless a status is given; the information
    // goes with it only when bWithInfo.
    CExpected& User(const CTableRecord& record, bool bDeleted, bool bWithInfo,
                    std::optional<int32_t> status = std::nullopt);
    // A department record of a Get Changes reply from its table record.
    CExpected& Department(const CTableRecord& record, bool bDeleted);
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// A Get Changes reply taken apart.
struct CChangedUser {
    std::string email, fname, lname;
    int32_t deptId = 0, status = 0;
    std::string message;
    int32_t dateTime = 0, admin = 0, receptionist = 0, deleted = 0, infoVer = 0;
    std::string info;
};
struct CChangedDepartment {
    std::string name;
    int32_t id = 0, deleted = 0;
};
struct CChanges {
    int32_t code = 0, nUsers = 0, nDepartments = 0, zero = -1, now = 0, load = 0;
    std::vector<CChangedUser> users;
    std::vector<CChangedDepartment> departments;
    bool bExact = false;  // the records filled the reply to its last byte
    const CChangedUser* FindUser(const std::string& email) const;
};
CChanges ParseChanges(CReply reply);

// The queued line of a request: "<action>: <result> - <user>", then " (<detail>)" when the
// detail is not empty and differs from the user ignoring ASCII letter case.
std::string QueuedLine(const std::string& action, const std::string& result,
                       const std::string& user, const std::string& detail);
// The rest of its daily log line after the time stamp.
std::string DailyLogRest(const std::string& action, const std::string& result,
                         const std::string& user, const std::string& detail);

// The department records of a user table dump, in table order, and the user records.
std::vector<CTableRecord> DepartmentRecords(const std::vector<CTableRecord>& records);
std::vector<CTableRecord> UserRecords(const std::vector<CTableRecord>& records);
