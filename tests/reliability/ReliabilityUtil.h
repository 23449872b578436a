// Test pieces shared by the reliability tests: a console server started with limits of its
// own (file size, capabilities), the independent table reader, communication-log messages, a
// local address that is not loopback, and a temporary board in this process for unit tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/ScratchDir.h"
#include "support/ServerProcess.h"

// The administrator that every test install is built with.
inline constexpr const char* kAdmin = "admin@rel.test";

// Builds the tables of the install with kAdmin as first administrator; false when BuildDB made
// no user table.
bool BuildBoard(const CTestInstall& install);

// The result code of a reply (the field after its command code); -1 when no reply came.
int32_t ResultOf(const std::optional<CReply>& reply);
// Add User of strEmail (names "F" and "L", password "pw", no department) by kAdmin.
std::vector<uint8_t> AddUserRequest(const std::string& strEmail);

// The real server in console mode, started in the install's program folder. childSetup runs in
// the child between fork and exec (limits, signal dispositions, capabilities); its standard
// output and error go to <root>/console.out.
class CServerChild {
public:
    CServerChild(const CTestInstall& install, const std::function<void()>& childSetup = {});
    ~CServerChild();
    CServerChild(const CServerChild&) = delete;
    CServerChild& operator=(const CServerChild&) = delete;

    // Until a connection test for kAdmin is answered with result 0; false on time-out or when
    // the process ended first.
    bool WaitUntilServing(std::chrono::milliseconds limit = std::chrono::seconds(15));
    // The process's exit code once it ended, nullopt on time-out.
    std::optional<int> WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Until a printed line equals `line`; false on time-out.
    bool WaitForLine(const std::string& line,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::vector<std::string> Lines() const;
    pid_t Pid() const { return m_pid; }
    // Stops it with the X key and waits; its exit code or nullopt.
    std::optional<int> Stop();

private:
    std::string m_strOutPath;
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::optional<int> m_exitCode;
};

// Runs tests/data/reliability/check_tables.py on the program folder: exit status and output.
struct CCheckResult {
    int nStatus = -1;
    std::string strOutput;
};
CCheckResult CheckTables(const std::string& strProgramFolder);

// The records of a table as check_tables.py --dump prints them: the records the header counts,
// as python3-dbfread reads them, one line each.
std::string DumpTable(const std::string& strPath);

// What python3-dbfread makes of the table file where it lies, reading up to the end-of-file
// byte or the file's end (tests/data/xbase/read_in_place.py): "counted N read M\n".
std::string ReadInPlace(const std::string& strPath);

// Messages of the communication log at path (the text after "<time> - "), oldest first.
std::vector<std::string> CommLogMessages(const std::string& strPath);

// The records of a table as check_tables.py --dump prints them: the records the header counts,
// as python3-dbfread reads them, one line each.
std::string DumpTable(const std::string& strPath);

// Messages of the communication log at path once it holds at least nCount of them (or after
// nWaitMs): the server closes a connection before it writes the lines of the failed send.
std::vector<std::string> WaitForCommLog(const std::string& strPath, size_t nCount,
                                        int nWaitMs = 5000);

// An IPv4 address of this machine that is not loopback (dotted), if it has one that is up.
std::optional<std::string> FindNonLoopbackAddress();
// Sends one framed request on fd and reads the framed reply; nullopt when none came (each wait
// at most nWaitMs).
std::optional<CReply> ExchangeOn(int fd, const std::vector<uint8_t>& body, int nWaitMs = 10000);
// The 12 header bytes followed by the body.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& body, uint32_t nVersion = 1,
                           uint32_t nSecurityCode = 0x50524553);
std::vector<uint8_t> Frame(const std::vector<uint8_t>& body, uint32_t nVersion,
                           uint32_t nSecurityCode, uint32_t nAnnouncedLength);

// The communication-log dump of bytes: "%x" of each byte as a signed 8-bit value, first 200.
std::string DumpText(const std::vector<uint8_t>& bytes);

// Points g_Database at folder and builds a board there (kAdmin, user@rel.test, a department);
// false on failure. The database error hook is installed.
bool BuildBoardInProcess(const std::string& strFolder);
