// A running board for a suite of end-to-end tests.
#include "support/BoardSession.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

// Only a BuildDB exit code of 1, with nothing on either stream and a user table on disk, counts as
// success; every early return leaves m_bOk false, which the suite's SetUp checks.
CBoardSession::CBoardSession(bool bLogging, const std::string& passwordReset)
    : m_bLogging(bLogging) {
    std::string out;
    std::string err;
    const int rc =
        m_install.Run({"BuildDB", kAdminEmail, "Ada", "Admin", kAdminPassword}, &out, &err);
    if (rc != 1 || !out.empty() || !err.empty() || !FileExists(m_install.UserTablePath())) {
        ADD_FAILURE() << "BuildDB: exit " << rc << " out '" << out << "' err '" << err << "'";
        return;
    }
    // The setting is written before the server object is made, so the server finds it when it
    // starts.
    m_install.SetSetting("Logging", bLogging ? 1 : 0);
    if (!passwordReset.empty()) {
        // BuildDB made the secrets file (0600); the server reads the value at start.
        std::ofstream(m_install.SecurityValuesPath(), std::ios::app)
            << "\"Password Reset\"=\"" << passwordReset << "\"\n";
    }
    m_server = std::make_unique<CConsoleServer>(m_install);
    // When either wait fails, m_server is kept, so the destructor still stops the server process.
    if (!m_server->WaitUntilServing() || !m_server->WaitForLine("Press \"X\" to exit.")) {
        ADD_FAILURE() << "the server does not serve";
        return;
    }
    m_server->SkipLines();
    m_bOk = true;
}

// Stop clears m_server, so after an explicit Stop the destructor does nothing more.
CBoardSession::~CBoardSession() {
    if (m_server) {
        Stop();
    }
}

// With no reply, a default CReply comes back; the caller's byte comparisons then fail as well.
CReply CBoardSession::Send(const CRequest& request) {
    std::optional<CReply> reply = Exchange(request.Bytes());
    if (!reply) {
        ADD_FAILURE() << "no reply";
        return CReply();
    }
    return *reply;
}

std::string CBoardSession::NextLine() {
    const std::optional<std::string> line = m_server->NextLine();
    if (!line) {
        ADD_FAILURE() << "no line printed";
        return {};
    }
    return *line;
}

// The printed line is checked every time, but the daily log only with Logging on. Only the last
// collected line is checked, because DailyLog reads files in date order: across midnight, the
// later day's last line is the one compared.
void CBoardSession::ExpectLogged(const CLogFields& log, std::time_t t0, std::time_t t1) {
    EXPECT_EQ(NextLine(), QueuedLine(log.action, log.result, log.user, log.detail));
    if (!m_bLogging) {
        return;
    }
    const std::vector<std::string> lines = DailyLog(t0, t1);
    const std::string rest = DailyLogRest(log.action, log.result, log.user, log.detail);
    if (lines.empty()) {
        ADD_FAILURE() << "no daily log line for " << rest;
    } else {
        EXPECT_TRUE(IsDailyLogLine(lines.back(), t0, t1, rest))
            << "daily log line '" << lines.back() << "', wanted time stamp and " << rest;
    }
}

CReply CBoardSession::ExpectExchange(const CRequest& request, const std::vector<uint8_t>& reply,
                                     const CLogFields& log) {
    // The two clock readings bracket the request, so the second the server stamps on its log line
    // lies from t0 to t1.
    const std::time_t t0 = std::time(nullptr);
    CReply got = Send(request);
    const std::time_t t1 = std::time(nullptr);
    EXPECT_EQ(got.Bytes(), reply);
    ExpectLogged(log, t0, t1);
    return got;
}

void CBoardSession::AddUser(const std::string& email, const std::string& first,
                            const std::string& last, const std::string& password, int32_t deptId,
                            bool admin, bool receptionist) {
    // Request code 5 with the fields in the order the server reads them and the acting
    // administrator last; success is the echoed code followed by result 0.
    CReply reply = Send(CRequest(5)
                            .Str(email)
                            .Str(first)
                            .Str(last)
                            .Str(password)
                            .Int(deptId)
                            .Int(admin ? 1 : 0)
                            .Int(receptionist ? 1 : 0)
                            .Str(kAdminEmail));
    EXPECT_EQ(reply.Bytes(), CExpected().Int(5).Int(0).Bytes()) << "Add User " << email;
    // The detail is the administrator's address, which differs from the new user's, so the printed
    // line carries it in brackets.
    EXPECT_EQ(NextLine(), "Add User: User Added - " + email + " (" + kAdminEmail + ")");
}

int32_t CBoardSession::AddDepartment(const std::string& name) {
    CReply reply = Send(CRequest(11).Str(name).Str(kAdminEmail));
    // Three 4-byte integers: the echoed code 11, result 0 and the new id. Successive Int calls
    // read them in that order, so the last one returns the id.
    EXPECT_EQ(reply.Size(), 12u);
    EXPECT_EQ(reply.Int(), 11);
    EXPECT_EQ(reply.Int(), 0) << "Add Department " << name;
    EXPECT_EQ(NextLine(), "Add Department: Department Added - " + name + " (" + kAdminEmail + ")");
    return reply.Int();
}

std::vector<std::string> CBoardSession::DailyLog(std::time_t t0, std::time_t t1) {
    std::vector<std::string> lines;
    std::set<std::string> paths;
    // Walks every second from t0 to one past t1; the set makes each distinct file read once. A
    // range within one day reads one file, and a range across midnight reads two, the earlier day
    // first.
    for (std::time_t t = t0; t <= t1 + 1; t += 1) {
        const std::string path = m_install.DailyLogPath(t);
        if (paths.insert(path).second) {
            for (auto& l : ReadDailyLog(path)) {
                lines.push_back(std::move(l));
            }
        }
    }
    return lines;
}

// A second call finds no server and returns -1 without sending a key.
int CBoardSession::Stop() {
    if (!m_server) {
        return -1;
    }
    m_server->SendKey('x');
    const std::optional<int> rc = m_server->WaitForExit();
    m_server.reset();
    return rc.value_or(-1);
}

CExpected& CExpected::Int(int32_t value) {
    // Little-endian: 5 becomes 05 00 00 00, and -1 becomes FF FF FF FF.
    for (int i = 0; i < 4; ++i) {
        m_bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
    }
    return *this;
}

CExpected& CExpected::Str(const std::string& text) {
    // A length-prefixed text without a terminator: "ab" becomes 02 00 00 00 61 62.
    Int(static_cast<int32_t>(text.size()));
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
    return *this;
}

CExpected& CExpected::User(const CTableRecord& record, bool bDeleted, bool bWithInfo,
                           std::optional<int32_t> status) {
    // Prefixing "0" makes an empty field parse as 0 and leaves a number such as "12" unchanged as
    // "012".
    const int32_t settings = std::stoi("0" + record.Get("SETTINGS"));
    Str(record.Get("EMAIL"));
    Str(record.Get("FNAME"));
    Str(record.Get("LNAME"));
    Int(std::stoi("0" + record.Get("DEPTID")));
    Int(status.value_or(record.Get("STATUS") == "T" ? 1 : 0));
    Str(record.Get("MESSAGE"));
    Int(std::stoi("0" + record.Get("DATETIME")));
    // The masked values are sent as they are: bit 1 gives admin 0 or 1, and bit 2 gives
    // receptionist 0 or 2.
    Int(settings & 1);
    Int(settings & 2);
    // A deleted user carries 0x8000 here, where a deleted department carries 1.
    Int(bDeleted ? 0x8000 : 0);
    if (bWithInfo) {
        Int(std::stoi("0" + record.Get("INFOVER")));
        Str(record.Get("USERINFO"));
    } else {
        // Without the information the two fields are still sent, as 0 and an empty text, so the
        // record keeps its layout.
        Int(0);
        Str("");
    }
    return *this;
}

CExpected& CExpected::Department(const CTableRecord& record, bool bDeleted) {
    // The department's name is taken from the record's MESSAGE field.
    Str(record.Get("MESSAGE"));
    Int(std::stoi("0" + record.Get("DEPTID")));
    Int(bDeleted ? 1 : 0);
    return *this;
}

// Returns the first match; the pointer points into users and stays valid only while this CChanges
// and its users vector are left unchanged.
const CChangedUser* CChanges::FindUser(const std::string& email) const {
    for (const auto& u : users) {
        if (u.email == email) {
            return &u;
        }
    }
    return nullptr;
}

CChanges ParseChanges(CReply reply) {
    CChanges c;
    // Six header integers in fixed order come before the records.
    c.code = reply.Int();
    c.nUsers = reply.Int();
    c.nDepartments = reply.Int();
    c.zero = reply.Int();
    c.now = reply.Int();
    c.load = reply.Int();
    // Each loop also stops when the reply runs out, so a short reply, or a count larger than the
    // records present, gives fewer records instead of reading past the end.
    for (int32_t i = 0; i < c.nUsers && reply.Remaining() > 0; ++i) {
        CChangedUser u;
        u.email = reply.Str();
        u.fname = reply.Str();
        u.lname = reply.Str();
        u.deptId = reply.Int();
        u.status = reply.Int();
        u.message = reply.Str();
        u.dateTime = reply.Int();
        u.admin = reply.Int();
        u.receptionist = reply.Int();
        u.deleted = reply.Int();
        u.infoVer = reply.Int();
        u.info = reply.Str();
        c.users.push_back(std::move(u));
    }
    for (int32_t i = 0; i < c.nDepartments && reply.Remaining() > 0; ++i) {
        CChangedDepartment d;
        d.name = reply.Str();
        d.id = reply.Int();
        d.deleted = reply.Int();
        c.departments.push_back(std::move(d));
    }
    // True only when every byte was used and both counts were met. For example, nUsers 2 with
    // bytes for one user leaves one user and false, and a negative count also gives false.
    c.bExact = reply.Remaining() == 0 && static_cast<int32_t>(c.users.size()) == c.nUsers &&
               static_cast<int32_t>(c.departments.size()) == c.nDepartments;
    return c;
}

namespace {

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return UpperAscii(a) == UpperAscii(b);
}

// A record is a department when its FNAME, after leading blanks and tabs, equals the marker
// ignoring ASCII case; a record without FNAME is a user.
bool IsDepartment(const CTableRecord& record) {
    const auto it = record.fields.find("FNAME");
    if (it == record.fields.end()) {
        return false;
    }
    const size_t b = it->second.find_first_not_of(" \t");
    const std::string trimmed = b == std::string::npos ? "" : it->second.substr(b);
    return EqualsIgnoringCase(trimmed, "*~*DEPARTMENT*~*");
}

}  // namespace

std::string QueuedLine(const std::string& action, const std::string& result,
                       const std::string& user, const std::string& detail) {
    std::string line = action + ": " + result + " - " + user;
    if (!detail.empty() && !EqualsIgnoringCase(detail, user)) {
        line += " (" + detail + ")";
    }
    return line;
}

std::string DailyLogRest(const std::string& action, const std::string& result,
                         const std::string& user, const std::string& detail) {
    // Unlike the queued line, all four texts are always present, so an empty detail still leaves a
    // final comma, as in "a,b,c,".
    return action + "," + result + "," + user + "," + detail;
}

// Deleted records are not filtered out; this function and UserRecords split the dump into
// complementary parts in table order.
std::vector<CTableRecord> DepartmentRecords(const std::vector<CTableRecord>& records) {
    std::vector<CTableRecord> out;
    for (const auto& r : records) {
        if (IsDepartment(r)) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<CTableRecord> UserRecords(const std::vector<CTableRecord>& records) {
    std::vector<CTableRecord> out;
    for (const auto& r : records) {
        if (!IsDepartment(r)) {
            out.push_back(r);
        }
    }
    return out;
}
