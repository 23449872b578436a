// Shared pieces of the reliability tests: the limited server child, the table reader, the
// communication log, local addresses and the in-process board.
#include "reliability/ReliabilityUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/CommandCodes.h"
#include "core/PRSocket.h"
#include "core/WireFormat.h"
#include "platform/Endian.h"
#include "platform/ProgramInfo.h"
#include "server/data/CBoardDatabase.h"
#include "server/data/DatabaseErrorHook.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The value Run returns is not looked at: the user table file appearing in the program folder is
// what decides success.
bool BuildBoard(const CTestInstall& install) {
    install.Run({"BuildDB", kAdmin, "Ada", "Admin", "secret"});
    return fs::exists(install.ProgramFolder() + "/presendo.wdb");
}

// Reads from a copy, so the caller's reply keeps its read position; the first Int is the command
// code and is skipped, the second is the result returned.
int32_t ResultOf(const std::optional<CReply>& reply) {
    if (!reply) {
        return -1;
    }
    CReply r = *reply;
    r.Int();
    return r.Int();
}

// Fields in wire order: e-mail, first name, last name, password, then department id, administrator
// flag and receptionist value (all 0), and the requester last, the layout the Add User handler
// cases also use.
std::vector<uint8_t> AddUserRequest(const std::string& strEmail) {
    return CRequest(CMD_ADD_USER)
        .Str(strEmail)
        .Str("F")
        .Str("L")
        .Str("pw")
        .Int(0)
        .Int(0)
        .Int(0)
        .Str(kAdmin)
        .Bytes();
}

CServerChild::CServerChild(const CTestInstall& install, const std::function<void()>& childSetup)
    : m_strOutPath(install.Root() + "/console.out") {
    // The server's stdin is a pipe: its read end becomes the child's stdin and the write end stays
    // as m_stdin for Stop. When pipe2 fails, m_pid stays -1, so WaitForExit and Stop return
    // nullopt at once.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    // O_TRUNC empties the output of an earlier server of this install, so Lines and WaitForLine
    // see only this run.
    const int outFd = open(m_strOutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    m_pid = SpawnServer(install, {"Console"}, in[0], outFd, outFd, childSetup);
    close(in[0]);
    close(outFd);
    m_stdin = in[1];
}

CServerChild::~CServerChild() {
    // m_exitCode holds a value only once waitpid has reaped the child, and that is what the flag
    // tells EndServerChild.
    EndServerChild(m_pid, m_exitCode.has_value(), m_stdin);
}

bool CServerChild::WaitUntilServing(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Command code 2 for kAdmin is the connection test; a reply whose first field is another
        // code counts as no reply and is retried.
        std::optional<CReply> reply = Exchange(CRequest(2).Str(kAdmin).Bytes());
        if (reply && reply->Int() == 2) {
            // Once code 2 comes back the answer is final: a non-zero result ends the wait with
            // false instead of retrying.
            return reply->Int() == 0;  // 3 would be somebody else's server
        }
        // With a zero limit the deadline has passed after one waitpid, so this is a single
        // non-blocking check that stops polling a server that already died.
        if (WaitForExit(std::chrono::milliseconds(0))) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<int> CServerChild::WaitForExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!m_exitCode && m_pid > 0) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // A normal exit gives its status, a death by signal gives 128 plus the signal number,
            // e.g. SIGKILL (9) gives 137. The value is kept, so later calls return it without
            // calling waitpid on a reaped pid.
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_exitCode;
}

std::vector<std::string> CServerChild::Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileText(m_strOutPath));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool CServerChild::WaitForLine(const std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Every pass rescans all lines, so a line printed before this call counts too; a match
        // must be the whole line. One pass runs even with a zero limit.
        for (const std::string& l : Lines()) {
            if (l == line) {
                return true;
            }
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<int> CServerChild::Stop() {
    const char key = 'x';
    // A failed write returns nullopt without waiting; with no pipe (m_stdin -1) it goes straight
    // to the wait. After this stop the tests expect exit code 1.
    if (m_stdin >= 0 && write(m_stdin, &key, 1) != 1) {
        return std::nullopt;
    }
    return WaitForExit(std::chrono::seconds(15));
}

namespace {

// Runs a script of tests/data (its path below that folder) with the system interpreter, which has
// the xBase readers.
CCheckResult RunScript(const char* pszScript, const std::string& strArguments) {
    CCheckResult result;
    // Only the script path is quoted here; strArguments reaches the shell as written, so callers
    // quote their own arguments, and 2>&1 puts the script's errors into strOutput.
    const std::string command = "/usr/bin/python3 '" + std::string(PRESENDO_TEST_DATA) + "/" +
                                pszScript + "' " + strArguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), pipe)) > 0;) {
        result.strOutput.append(buf, n);
    }
    const int status = pclose(pipe);
    result.nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace

// The tests' own folders: no quote in them.
CCheckResult CheckTables(const std::string& strProgramFolder) {
    return RunScript("reliability/check_tables.py", "'" + strProgramFolder + "'");
}

std::string DumpTable(const std::string& strPath) {
    const CCheckResult result =
        RunScript("reliability/check_tables.py", "--dump '" + strPath + "'");
    // A failed dump still returns its text behind the marker, so a test's search or comparison
    // shows the script's error rather than an empty string.
    return result.nStatus == 0 ? result.strOutput : "<unreadable> " + result.strOutput;
}

std::string ReadInPlace(const std::string& strPath) {
    return RunScript("xbase/read_in_place.py", "'" + strPath + "'").strOutput;
}

std::vector<std::string> CommLogMessages(const std::string& strPath) {
    std::vector<std::string> messages;
    std::istringstream in(ReadFileText(strPath));
    for (std::string line; std::getline(in, line);) {
        // The message starts after the first " - ": "10:00 - Add User: User Added - x" gives "Add
        // User: User Added - x". A line without it is kept with a marker, so counts include it.
        const size_t pos = line.find(" - ");
        messages.push_back(pos == std::string::npos ? "<malformed> " + line : line.substr(pos + 3));
    }
    return messages;
}

std::vector<std::string> WaitForCommLog(const std::string& strPath, size_t nCount, int nWaitMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(nWaitMs);
    // Read at least once, even with nWaitMs 0; on time-out fewer than nCount messages come back,
    // and more when the log already holds more.
    std::vector<std::string> messages = CommLogMessages(strPath);
    while (messages.size() < nCount && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        messages = CommLogMessages(strPath);
    }
    return messages;
}

std::optional<std::string> FindNonLoopbackAddress() {
    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (ifaddrs* p = pList; p != nullptr && !found; p = p->ifa_next) {
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET ||
            (p->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        const auto* pAddress = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
        if ((ntohl(pAddress->sin_addr.s_addr) >> 24) == 127) {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &pAddress->sin_addr, text, sizeof(text)) != nullptr) {
            found = text;
        }
    }
    freeifaddrs(pList);
    return found;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& body, uint32_t nVersion,
                           uint32_t nSecurityCode, uint32_t nAnnouncedLength) {
    // The announced length goes into the header as given, so a test can announce more or fewer
    // bytes than the body holds.
    std::vector<uint8_t> packet = PacketHeaderBytes(nAnnouncedLength, nSecurityCode, nVersion);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& body, uint32_t nVersion,
                           uint32_t nSecurityCode) {
    return Frame(body, nVersion, nSecurityCode, static_cast<uint32_t>(body.size()));
}

std::optional<CReply> ExchangeOn(int fd, const std::vector<uint8_t>& body, int nWaitMs) {
    if (!SendAllBytes(fd, Frame(body))) {
        return std::nullopt;
    }
    uint8_t header[PACKET_HEADER_SIZE];
    // The reply header is read as little-endian 32-bit fields: version at offset 0, body length at
    // 4, security code at 8; a reply with another version or code counts as none.
    if (!ReadExactly(fd, header, sizeof(header), nWaitMs) || DecodeLE32(header) != PACKET_VERSION ||
        DecodeLE32(header + 8) != PACKET_SECURITY_CODE) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(DecodeLE32(header + 4));
    if (!ReadExactly(fd, bytes.data(), bytes.size(), nWaitMs)) {
        return std::nullopt;
    }
    return CReply(std::move(bytes));
}

std::string DumpText(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size() && i < 200; ++i) {
        char piece[16];
        // Each byte is sign-extended first: 0x41 prints "41", 0x05 prints "5", 0xFF becomes -1 and
        // prints "ffffffff"; pieces run on without separators.
        std::snprintf(piece, sizeof(piece), "%x",
                      static_cast<unsigned>(static_cast<int32_t>(static_cast<int8_t>(bytes[i]))));
        text += piece;
    }
    return text;
}

bool BuildBoardInProcess(const std::string& strFolder) {
    InstallDatabaseErrorHook();
    // A board of an earlier test may still be in memory, and AddUser asks memory only.
    g_Database.m_Users.RemoveAll();
    g_Database.m_Departments.RemoveAll();
    g_Database.SetDataPath(strFolder);
    g_Database.BuildDatabase(kAdmin, "Ada", "Admin", "secret");
    if (!fs::exists(strFolder + "/presendo.wdb")) {
        return false;
    }
    g_Database.AddUser("user@rel.test", "Una", "User", "pw", 0, 0, 0);
    int32_t nId = 0;
    g_Database.AddDepartment("Sales", nId);
    g_Database.LoadAll();
    // The count is taken after LoadAll reloaded the board, so 2 means the administrator and the
    // added user both came back.
    return g_Database.m_Users.GetCount() == 2;
}
