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

#include "core/CServerSettings.h"
#include "core/PRSocket.h"
#include "core/WireFormat.h"
#include "platform/ProgramInfo.h"
#include "server/CBoardDatabase.h"
#include "server/DatabaseErrorHook.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void PutLE32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

uint32_t GetLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Reads exactly n bytes, each wait at most nWaitMs; false when the peer closed or went quiet.
bool RecvExact(int fd, uint8_t* p, size_t n, int nWaitMs) {
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, nWaitMs) <= 0) {
            return false;
        }
        const ssize_t k = recv(fd, p, n, 0);
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// The environment of a server child: this process's, with the install's folders.
std::vector<std::string> ServerEnvironment(const CTestInstall& install) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "PRESENDO_", 9) != 0 && std::strncmp(*e, "TMPDIR=", 7) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back("PRESENDO_SYSTEM_DIR=" + install.SystemDir());
    env.push_back("TMPDIR=" + install.TempDir());
    return env;
}

}  // namespace

bool BuildBoard(const CTestInstall& install) {
    install.Run({"BuildDB", kAdmin, "Ada", "Admin", "secret"});
    return fs::exists(install.ProgramFolder() + "/presendo.wdb");
}

CServerChild::CServerChild(const CTestInstall& install, const std::function<void()>& childSetup)
    : m_strOutPath(install.Root() + "/console.out") {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    const int outFd = open(m_strOutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> env = ServerEnvironment(install);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string path = install.ServerPath();
    std::string word = "Console";
    char* argv[] = {path.data(), word.data(), nullptr};
    const std::string folder = install.ProgramFolder();

    m_pid = fork();
    if (m_pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(outFd, STDOUT_FILENO);
        dup2(outFd, STDERR_FILENO);
        if (chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        if (childSetup) {
            childSetup();
        }
        execve(path.c_str(), argv, envp.data());
        _exit(127);
    }
    close(in[0]);
    close(outFd);
    m_stdin = in[1];
}

CServerChild::~CServerChild() {
    if (!m_exitCode && m_pid > 0) {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    if (m_stdin >= 0) {
        close(m_stdin);
    }
}

bool CServerChild::WaitUntilServing(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        std::optional<CReply> reply = Exchange(CRequest(2).Str(kAdmin).Bytes());
        if (reply && reply->Int() == 2) {
            return reply->Int() == 0;  // 3 would be somebody else's server
        }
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
    if (m_stdin >= 0 && write(m_stdin, &key, 1) != 1) {
        return std::nullopt;
    }
    return WaitForExit(std::chrono::seconds(15));
}

namespace {

CCheckResult RunChecker(const std::string& strArguments) {
    CCheckResult result;
    const std::string command = "/usr/bin/python3 '" + std::string(PRESENDO_TEST_DATA) +
                                "/reliability/check_tables.py' " + strArguments + " 2>&1";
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
    return RunChecker("'" + strProgramFolder + "'");
}

std::string DumpTable(const std::string& strPath) {
    const CCheckResult result = RunChecker("--dump '" + strPath + "'");
    return result.nStatus == 0 ? result.strOutput : "<unreadable> " + result.strOutput;
}

std::vector<std::string> CommLogMessages(const std::string& strPath) {
    std::vector<std::string> messages;
    std::istringstream in(ReadFileText(strPath));
    for (std::string line; std::getline(in, line);) {
        const size_t pos = line.find(" - ");
        messages.push_back(pos == std::string::npos ? "<malformed> " + line : line.substr(pos + 3));
    }
    return messages;
}

std::vector<std::string> WaitForCommLog(const std::string& strPath, size_t nCount, int nWaitMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(nWaitMs);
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

int ConnectTo(const std::string& strAddress, int nPort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    if (inet_pton(AF_INET, strAddress.c_str(), &address.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& body, uint32_t nVersion,
                           uint32_t nSecurityCode, uint32_t nAnnouncedLength) {
    std::vector<uint8_t> packet;
    PutLE32(packet, nVersion);
    PutLE32(packet, nAnnouncedLength);
    PutLE32(packet, nSecurityCode);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& body, uint32_t nVersion,
                           uint32_t nSecurityCode) {
    return Frame(body, nVersion, nSecurityCode, static_cast<uint32_t>(body.size()));
}

bool SendAllBytes(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<CReply> ExchangeOn(int fd, const std::vector<uint8_t>& body, int nWaitMs) {
    if (!SendAllBytes(fd, Frame(body))) {
        return std::nullopt;
    }
    uint8_t header[PACKET_HEADER_SIZE];
    if (!RecvExact(fd, header, sizeof(header), nWaitMs) || GetLE32(header) != PACKET_VERSION ||
        GetLE32(header + 8) != PACKET_SECURITY_CODE) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(GetLE32(header + 4));
    if (!RecvExact(fd, bytes.data(), bytes.size(), nWaitMs)) {
        return std::nullopt;
    }
    return CReply(std::move(bytes));
}

std::vector<uint8_t> ReadUntilClosed(int fd, int nWaitMs) {
    std::vector<uint8_t> got;
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, nWaitMs) <= 0) {
            return got;
        }
        uint8_t buf[4096];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            return got;
        }
        got.insert(got.end(), buf, buf + n);
    }
}

std::string DumpText(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size() && i < 200; ++i) {
        char piece[16];
        std::snprintf(piece, sizeof(piece), "%x",
                      static_cast<unsigned>(static_cast<int32_t>(static_cast<int8_t>(bytes[i]))));
        text += piece;
    }
    return text;
}

CScratchDir::CScratchDir(const std::string& strName, bool bFixedName) {
    if (bFixedName) {
        m_strPath = GetTempFolder() + strName;
        std::error_code ec;
        fs::remove_all(m_strPath, ec);
        fs::create_directories(m_strPath, ec);
        return;
    }
    std::string strTemplate = GetTempFolder() + strName + "-XXXXXX";
    if (mkdtemp(strTemplate.data()) != nullptr) {
        m_strPath = strTemplate;
    }
}

CScratchDir::~CScratchDir() {
    if (!m_strPath.empty()) {
        std::error_code ec;
        fs::remove_all(m_strPath, ec);
    }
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
    return g_Database.m_Users.GetCount() == 2;
}
