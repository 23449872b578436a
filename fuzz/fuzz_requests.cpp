// Fuzz target: arbitrary bytes as the stream a board client sends to the command port, read by
// PRSocket::ReceivePacket over a socket pair and answered by the command dispatch with the
// request handlers and the data layer behind it, on a small board (users, departments, a memo,
// status history) in a scratch folder. Checks the reply rule (the echoed code at offset 0, the
// reply cut to what the handler wrote) and that no request, whatever its bytes, raises an
// engine error: the engine's error hook aborts here instead of ending the process.
//
// A request that may change the tables is followed by a reset: the three table files are written
// back from the copies taken once at the start and loaded again, which costs far less than
// building the board anew.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/CPacket.h"
#include "core/CServerSettings.h"
#include "core/CommandCodes.h"
#include "core/PRSocket.h"
#include "core/WireFormat.h"
#include "server/data/CBoardDatabase.h"
#include "server/handlers/CommandDispatch.h"
#include "server/handlers/RequestLog.h"

namespace {

// Socket pair buffers hold this much without a reader; longer inputs are cut to it.
constexpr size_t kMaxStream = 64 * 1024;
constexpr const char* kTableFiles[] = {"presendo.wdb", "presendo.wdm", "presendo.wdh"};

#define FUZZ_CHECK(condition)                                                           \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #condition, __LINE__); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

std::string g_strScratch;
std::string g_strBoard;
std::vector<std::string> g_savedTables;

// Every engine error is a finding: a request that the handlers accept must never reach it.
void AbortingHook(Code4* c4, int errCode, long location, const char* s1, const char* /*s2*/,
                  const char* /*s3*/) {
    if (c4 == nullptr || c4->errOff != 0) {
        return;
    }
    std::fprintf(stderr, "engine error %d at %ld on %s\n", errCode, location, s1 ? s1 : "-");
    std::abort();
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void RemoveScratch() {
    if (!g_strScratch.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_strScratch, ec);
    }
}

// Writes the tables back as they were after the build and loads them again.
void ResetBoard() {
    for (size_t i = 0; i < std::size(kTableFiles); ++i) {
        std::ofstream(g_strBoard + "/" + kTableFiles[i], std::ios::binary | std::ios::trunc)
            << g_savedTables[i];
    }
    g_Database.LoadAll();
}

void BuildBoard() {
    g_Database.SetDataPath(g_strBoard);
    g_Database.BuildDatabase("admin@fuzz.test", "Ada", "Admin", "secret");
    g_Database.AddUser("una@fuzz.test", "Una", "User", "pw1", 0, 0, 0);
    g_Database.AddUser("rex@fuzz.test", "Rex", "Reception", "pw2", 0, 1, 0);
    int32_t nSales = 0;
    int32_t nOffice = 0;
    g_Database.AddDepartment("Sales", nSales);
    g_Database.AddDepartment("Back Office", nOffice);
    g_Database.UpdateUserInfo("una@fuzz.test", nSales, std::string(700, 'u') + "\r\nroom 4");
    g_Database.SetUserStatus("una@fuzz.test", 1, "in", "una@fuzz.test", 1000);
    g_Database.SetUserStatus("rex@fuzz.test", 0, "lunch", "Calendar Event", 2000);
    g_Database.LoadAll();
    for (const char* name : kTableFiles) {
        g_savedTables.push_back(ReadWhole(g_strBoard + "/" + name));
    }
}

// Codes whose handlers may change a table or the lists in memory.
bool MayChangeTables(int32_t nCode) {
    switch (nCode) {
        case CMD_ADD_USER:
        case CMD_UPDATE_USER_INFO:
        case CMD_DELETE_USER:
        case CMD_SET_USER_STATUS:
        case CMD_MODIFY_RIGHTS:
        case CMD_CHANGE_USER_PASSWORD:
        case CMD_ADD_DEPARTMENT:
        case CMD_DELETE_DEPARTMENT:
        case CMD_RENAME_DEPARTMENT:
        case CMD_CHANGE_USER_NAME:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // A scratch folder of our own holds the board, the registry store with the digest key, and
    // the communication log; in memory when the system has a shared-memory folder, since every
    // pack of a table syncs its new file.
    struct stat st {};
    const char* pszTmp = std::getenv("TMPDIR");
    const std::string base = stat("/dev/shm", &st) == 0 && access("/dev/shm", W_OK) == 0
                                 ? "/dev/shm"
                                 : (pszTmp != nullptr && *pszTmp != '\0' ? pszTmp : "/tmp");
    std::string strTemplate = base + "/fuzz_requests.XXXXXX";
    if (mkdtemp(strTemplate.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_strScratch = strTemplate;
    std::atexit(RemoveScratch);
    g_strBoard = g_strScratch + "/board";
    std::filesystem::create_directories(g_strBoard);
    std::filesystem::create_directories(g_strScratch + "/tmp");
    std::filesystem::create_directories(g_strScratch + "/system");
    setenv("TMPDIR", (g_strScratch + "/tmp").c_str(), 1);
    setenv("PRESENDO_SYSTEM_DIR", (g_strScratch + "/system").c_str(), 1);

    error4SetHook(AbortingHook);
    g_Settings.LoadAtStart();
    g_Settings.m_bStatusHistory = 1;
    g_Settings.m_bLogging = 0;
    BuildBoard();
    FUZZ_CHECK(g_Database.m_Users.GetCount() == 3);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size = size < kMaxStream ? size : kMaxStream;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return 0;
    }
    for (size_t nDone = 0; nDone < size;) {
        const ssize_t n = send(fds[1], data + nDone, size - nDone, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        nDone += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);  // every missing byte is an end of stream, never a wait

    PRSocket socket(5);
    socket.AdoptConnection(fds[0]);
    CPacket request;
    CPacket reply;
    int32_t nCode = 0;
    if (socket.ReceivePacket(request) != 0) {
        request.ReadInt(nCode);
        reply.Seek(0, CPacket::begin);
        reply.WriteInt(nCode);
        const bool bKnown = DispatchCommand(nCode, request, reply, socket.IsPeerLoopback());
        // A local peer may send every code from 1 to 16, and only those.
        FUZZ_CHECK(bKnown == (nCode >= CMD_SETTINGS_CHANGED && nCode <= CMD_GET_STATUS_HISTORY));
        if (bKnown) {
            // The reply starts with the echoed code and ends where its handler stopped.
            FUZZ_CHECK(reply.GetLength() >= 4);
            FUZZ_CHECK(reply.GetLength() == reply.GetPosition() || nCode == CMD_GET_CHANGES ||
                       nCode == CMD_GET_STATUS_HISTORY);
            uint8_t echoed[4];
            reply.Seek(0, CPacket::begin);
            FUZZ_CHECK(reply.Read(echoed, 4) == 4);
            FUZZ_CHECK(DecodeLE32(echoed) == static_cast<uint32_t>(nCode));
            // Replies stay far below what the socket pair holds unread (the board is small and
            // every input starts from it).
            FUZZ_CHECK(socket.SendPacket(reply) == reply.GetLength() + PACKET_HEADER_SIZE);
        }
    }
    close(fds[1]);
    if (MayChangeTables(nCode)) {
        ResetBoard();
    }
    {
        // The queue has no reader here.
        CSingleLock lock(g_csLogLines);
        g_LogLines.clear();
    }
    unlink(PRSocket::GetCommLogPath().c_str());
    return 0;
}
