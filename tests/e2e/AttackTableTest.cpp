// Attacks on the real server, one row each: a hostile client on the command port, a slow or
// blocked reader of the log lines, files planted by a local user. Every row checks its bound
// (memory of the server process, disk of its logs, the size of what it serves, or that it keeps
// answering), and after every row the server answers a good request and both tables read whole.
//
// Attacks tested elsewhere, not repeated here:
// - a local user holding the command port: ServiceInstallTest (the service stops, Install says
//   so) and ConsoleRunTest (the console run says so and ends);
// - table files that group or others may write: ConsoleRunTest (the server refuses to serve);
// - a local user holding the status port at Install: ServiceInstallTest (Install says so);
// - lock files of the service manager and the settings key held by a reader:
//   tests/platform/ServiceStartFaultTest.cpp and tests/platform/RegistryTest.cpp;
// - the monitor's lock file planted by another user: tests/monitor/SingleInstanceTest.cpp;
// - the queue and line bounds, the daily-log field bound and the communication log's checks one
//   by one: tests/server/RequestLogTest.cpp and tests/core/CommLogTest.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/WireFormat.h"
#include "e2e/ServiceFixture.h"
#include "platform/Endian.h"
#include "support/BoardSession.h"
#include "support/ChildWait.h"
#include "support/JoinOnceDone.h"
#include "support/Sockets.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

enum : int32_t {
    kSettingsChanged = 1,
    kConnectionTest = 2,
    kUserLogin = 3,
    kGetChanges = 4,
    kAddUser = 5,
    kUpdateUserInfo = 6,
    kSetUserStatus = 8,
    kAddDepartment = 11,
    kChangeUserName = 14,
    kGetClientInstallPath = 15,
};

constexpr const char* kAdmin = CServiceTest::ADMIN_EMAIL;
constexpr const char* kAdminPassword = "first-secret";
constexpr size_t kMiB = 1024 * 1024;
// The largest body the server takes, and room in it for the fields around one long text.
constexpr size_t kMaxBody = 8 * kMiB;
constexpr size_t kLongText = kMaxBody - 64;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A kB figure of /proc/<pid>/status ("VmRSS", "VmHWM"); nullopt when the process is gone.
std::optional<long> ProcessKiB(pid_t pid, const std::string& key) {
    std::istringstream status(ReadFileText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stol(line.substr(key.size() + 1));
        }
    }
    return std::nullopt;
}

// Bytes of every file in the folder (0 when there is none).
uintmax_t FolderBytes(const std::string& dir) {
    uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.is_regular_file(ec)) {
            total += entry.file_size(ec);
        }
    }
    return total;
}

// The result field (+4, little-endian) of a reply; -1 when no reply came or it is shorter.
int32_t ResultOf(const std::optional<CReply>& reply) {
    if (!reply || reply->Size() < 8) {
        return -1;
    }
    const std::vector<uint8_t>& b = reply->Bytes();
    return static_cast<int32_t>(DecodeLE32(b.data() + 4));
}

// The server in console mode with its standard output a pipe that nobody reads until
// Release(), as a console whose output the terminal stopped taking: once the pipe is full every
// line the server prints waits.
class CBlockedConsole {
public:
    explicit CBlockedConsole(const CTestInstall& install) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        m_stdin = in[1];
        m_stdout = out[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, install.ProgramFolder().c_str());
        std::string path = install.ServerPath();
        std::string word = "Console";
        char* argv[] = {path.data(), word.data(), nullptr};
        // The environment already names the install's system dir and temporary folder.
        if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv, environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
    }
    ~CBlockedConsole() {
        if (m_pid > 0 && !m_bReaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_stdin);
        close(m_stdout);
    }
    CBlockedConsole(const CBlockedConsole&) = delete;
    CBlockedConsole& operator=(const CBlockedConsole&) = delete;

    pid_t Pid() const { return m_pid; }
    // Whether the pipe is full, so that the server's next line waits: fewer free bytes than a
    // buffer of the server's output would write.
    bool OutputFull() const {
        int nPending = 0;
        const int nSize = fcntl(m_stdout, F_GETPIPE_SZ);
        return nSize > 0 && ioctl(m_stdout, FIONREAD, &nPending) == 0 &&
               nPending > nSize - static_cast<int>(BUFSIZ);
    }

    // Sends x and reads the output from now on until it ends, within the limit; the exit code
    // (nullopt when the process did not end) and, in `output`, everything it printed.
    std::optional<int> Release(std::string* output, std::chrono::seconds limit) {
        const char key = 'x';
        if (write(m_stdin, &key, 1) != 1) {
            return std::nullopt;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{m_stdout, POLLIN, 0};
            if (poll(&pfd, 1, 200) <= 0) {
                continue;
            }
            const ssize_t n = read(m_stdout, buf, sizeof buf);
            if (n <= 0) {
                break;  // the output ended with the process
            }
            output->append(buf, static_cast<size_t>(n));
        }
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_bReaped = true;
                return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

private:
    pid_t m_pid = -1;
    bool m_bReaped = false;
    int m_stdin = -1;
    int m_stdout = -1;
};

// How a row runs the server.
enum class EMode { Console, ConsoleOutputBlocked, Service };

class AttackTableTest;

// One attack: how the server runs, whether "Logging" is on, and the attack with its bound.
struct CAttack {
    const char* pszName;
    EMode mode;
    bool bLogging;
    void (*attack)(AttackTableTest& t);
};

void PrintTo(const CAttack& attack, std::ostream* os) {
    *os << attack.pszName;
}

class AttackTableTest : public CServiceTest, public ::testing::WithParamInterface<CAttack> {
public:
    CTestInstall& Install() { return m_install; }
    CBlockedConsole& BlockedConsole() { return *m_blocked; }
    CConsoleServer& Console() { return *m_console; }
    // A console server in place of one whose attack ended it.
    void RestartConsole() {
        m_console = std::make_unique<CConsoleServer>(m_install);
        ASSERT_TRUE(m_console->WaitUntilServing());
        m_pid = m_console->Pid();
    }
    // Users (not departments) the user table must hold after the attack.
    size_t m_nExpectedUsers = 1;

    // Adds a user through the administrator; the server's result.
    static int32_t AddUser(const std::string& email, const std::string& first,
                           const std::string& last, const std::string& password) {
        return ResultOf(Exchange(CRequest(kAddUser)
                                     .Str(email)
                                     .Str(first)
                                     .Str(last)
                                     .Str(password)
                                     .Int(0)
                                     .Int(0)
                                     .Int(0)
                                     .Str(kAdmin)
                                     .Bytes()));
    }
    // Every user and department record the server serves from its load on.
    static CChanges Everything() {
        const std::optional<CReply> reply = Exchange(CRequest(kGetChanges).Int(0).Int(0).Bytes());
        return reply ? ParseChanges(*reply) : CChanges{};
    }
    // A refused packet, which costs the server one line of its communication log, and a good
    // request after it: the serial command thread wrote (or dropped) that line before it
    // served the good one.
    static void SendRefusedPacketThenAGoodOne() {
        std::vector<uint8_t> packet = PacketHeaderBytes(4, 0x12345678);
        packet.insert(packet.end(), {2, 0, 0, 0});
        EXPECT_TRUE(ExchangeRaw(packet).empty());
        EXPECT_EQ(ResultOf(Exchange(CRequest(kConnectionTest).Str(kAdmin).Bytes())), 0);
    }
    // The peak memory of the server process above its size before the attack must stay under
    // the bound; the attack runs between MarkMemory() and ExpectPeakGrowthBelow().
    void MarkMemory() {
        const std::optional<long> rss = ProcessKiB(m_pid, "VmRSS");
        ASSERT_TRUE(rss);
        m_nRssBeforeKiB = *rss;
    }
    void ExpectPeakGrowthBelow(size_t nBytes) {
        const std::optional<long> hwm = ProcessKiB(m_pid, "VmHWM");
        ASSERT_TRUE(hwm) << "the server ended";
        const long nGrowthKiB = *hwm - m_nRssBeforeKiB;
        std::printf("[ figures  ] %s: VmRSS before %ld KiB, VmHWM after %ld KiB\n",
                    GetParam().pszName, m_nRssBeforeKiB, *hwm);
        if (kSanitized) {
            return;  // the sanitizer's quarantine keeps freed blocks: no figure of the server's
        }
        EXPECT_LT(nGrowthKiB, static_cast<long>(nBytes / 1024));
    }

protected:
    void SetUp() override {
        CServiceTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (GetParam().bLogging) {
            m_install.SetSetting("Logging", 1);
        }
        switch (GetParam().mode) {
            case EMode::Console:
                m_console = std::make_unique<CConsoleServer>(m_install);
                ASSERT_TRUE(m_console->WaitUntilServing());
                m_pid = m_console->Pid();
                break;
            case EMode::ConsoleOutputBlocked:
                m_blocked = std::make_unique<CBlockedConsole>(m_install);
                m_pid = m_blocked->Pid();
                ASSERT_GT(m_pid, 0);
                ASSERT_TRUE(
                    WaitUntil([this] { return ProcessListensOn(m_pid, kCommandPort); }, 15s));
                break;
            case EMode::Service:
                m_pid = InstallAndWaitServing();
                ASSERT_GT(m_pid, 0);
                break;
        }
    }

    // The console rows end with the key x: a server that no longer reads its keys fails here.
    void StopAndExpectOrderlyEnd() {
        const std::string stopLine =
            "Server Notification: Shutting Down Service - Presendo Server Monitor";
        if (m_console) {
            m_console->SendKey('x');
            EXPECT_EQ(m_console->WaitForExit(30s), 1);
            EXPECT_TRUE(m_console->WaitForLine(stopLine, 1s));
        } else if (m_blocked) {
            std::string output;
            EXPECT_EQ(m_blocked->Release(&output, 60s), 1);
            EXPECT_NE(output.find(stopLine + "\n"), std::string::npos);
        }
    }

private:
    pid_t m_pid = -1;
    long m_nRssBeforeKiB = 0;
    std::unique_ptr<CConsoleServer> m_console;
    std::unique_ptr<CBlockedConsole> m_blocked;
};

// Requests of code 15 with a 64 KiB text: no sign-in, one log line each.
void FloodInstallPathRequests(int nRequests) {
    const std::vector<uint8_t> body =
        CRequest(kGetClientInstallPath).Str(std::string(64 * 1024, 'p')).Bytes();
    int nAnswered = 0;
    for (int i = 0; i < nRequests; ++i) {
        nAnswered += ResultOf(Exchange(body)) == 3 ? 1 : 0;
    }
    EXPECT_EQ(nAnswered, nRequests);
}

constexpr int kFloodRequests = 4000;             // 250 MiB of log text
constexpr size_t kFloodMemoryBound = 48 * kMiB;  // the queue holds 1 MiB

// A monitor that asks for one line every 50 ms while the flood comes in.
void FloodWithASlowStatusReader(AttackTableTest& t) {
    t.MarkMemory();
    std::atomic<bool> bStop{false};
    std::atomic<int> nLines{0};
    CBoundedThread reader([&] {
        CStatusClient client;
        if (!client.Connect()) {
            return;
        }
        while (!bStop) {
            const std::optional<StatusReply> reply =
                client.Request(STATUS_CHECK_WORD_1, STATUS_CHECK_WORD_2);
            if (!reply) {
                return;
            }
            nLines += (*reply)[0] != 0 ? 1 : 0;
            std::this_thread::sleep_for(50ms);
        }
    });
    FloodInstallPathRequests(kFloodRequests);
    t.ExpectPeakGrowthBelow(kFloodMemoryBound);
    bStop = true;
    reader.Join();
    EXPECT_GT(nLines.load(), 0) << "the reader was never served";
}

// The console prints nothing while its output is blocked; its queue must not grow meanwhile,
// and once the output moves again the key x is read.
void FloodWithTheConsoleOutputBlocked(AttackTableTest& t) {
    t.MarkMemory();
    FloodInstallPathRequests(kFloodRequests);
    EXPECT_TRUE(WaitUntil([&t] { return t.BlockedConsole().OutputFull(); }, 15s))
        << "the console's output never filled its pipe";
    t.ExpectPeakGrowthBelow(kFloodMemoryBound);
}

// Bodies of 8 MiB whose texts all reach the daily log: each line keeps at most 256 characters
// of each text.
void LongTextsIntoTheDailyLog(AttackTableTest& t) {
    const std::string logs = t.Install().ProgramFolder() + "/logs";
    const uintmax_t nBefore = FolderBytes(logs);
    const std::string quarter(kLongText / 4, 'q');
    struct Request {
        std::vector<uint8_t> body;
        int32_t nResult;
    };
    const Request requests[] = {
        {CRequest(kGetClientInstallPath).Str(std::string(kLongText, 'i')).Bytes(), 3},
        // E-mail too long; every text is logged.
        {CRequest(kAddUser)
             .Str(quarter)
             .Str(quarter)
             .Str(quarter)
             .Str("pw")
             .Int(0)
             .Int(0)
             .Int(0)
             .Str(quarter)
             .Bytes(),
         1},
        {CRequest(kConnectionTest).Str(std::string(kLongText, 'c')).Bytes(), 3},
        {CRequest(kUpdateUserInfo)
             .Str(std::string(kLongText / 2, 'e'))
             .Int(0)
             .Str("info")
             .Str(std::string(kLongText / 2, 'r'))
             .Bytes(),
         1},
    };
    for (const Request& r : requests) {
        EXPECT_EQ(ResultOf(Exchange(r.body)), r.nResult);
    }
    // The lines are written before the replies are sent.
    const uintmax_t nGrowth = FolderBytes(logs) - nBefore;
    constexpr uintmax_t kLineBound = 17 + 4 * (1 + 256) + 2;  // stamp, four texts, CR LF
    std::printf("[ figures  ] daily log: %ju bytes for %zu requests of 8 MiB\n", nGrowth,
                std::size(requests));
    EXPECT_GT(nGrowth, 0u) << "nothing was logged";
    EXPECT_LE(nGrowth, std::size(requests) * kLineBound);
}

// Names of 4 MiB each for ten users: the board serves what the table holds (20 characters),
// so every later Get Changes stays small.
void LongNamesAndGetChanges(AttackTableTest& t) {
    constexpr int kUsers = 10;
    const std::string first(kLongText / 2, 'F');
    const std::string last(kLongText / 2 - 128, 'L');
    for (int i = 0; i < kUsers; ++i) {
        const std::string email = "long" + std::to_string(i) + "@e2e.test";
        // Half of them come in long, the others are renamed to long names.
        if (i % 2 == 0) {
            ASSERT_EQ(AttackTableTest::AddUser(email, first, last, "pw"), 0);
        } else {
            ASSERT_EQ(AttackTableTest::AddUser(email, "Short", "Name", "pw"), 0);
            ASSERT_EQ(
                ResultOf(Exchange(
                    CRequest(kChangeUserName).Str(email).Str(first).Str(last).Str(kAdmin).Bytes())),
                0);
        }
    }
    t.m_nExpectedUsers += kUsers;
    const std::optional<CReply> reply = Exchange(CRequest(kGetChanges).Int(0).Int(0).Bytes());
    ASSERT_TRUE(reply);
    std::printf("[ figures  ] Get Changes of 11 users after 8 MiB names: %zu bytes\n",
                reply->Size());
    // Eleven records of at most 100 + 20 + 20 + 80 characters and 13 integers each.
    EXPECT_LT(reply->Size(), 11u * (220 + 13 * 4) + 64);
    const CChanges changes = ParseChanges(*reply);
    ASSERT_TRUE(changes.bExact);
    ASSERT_EQ(changes.nUsers, kUsers + 1);
    const std::vector<CTableRecord> table = ReadTable(t.Install().UserTablePath());
    for (int i = 0; i < kUsers; ++i) {
        const std::string email = "long" + std::to_string(i) + "@e2e.test";
        const CChangedUser* user = changes.FindUser(email);
        ASSERT_NE(user, nullptr) << email;
        EXPECT_EQ(user->fname, std::string(20, 'F'));
        EXPECT_EQ(user->lname, std::string(20, 'L'));
        const CTableRecord record = FindRecord(table, email);
        EXPECT_EQ(record.Get("FNAME"), user->fname);
        EXPECT_EQ(record.Get("LNAME"), user->lname);
    }
}

// A user acting as themselves, with a message and a department id set, names themselves with
// the department marker: refused with 1, so the next load lists no second department and the
// user still signs in.
void DepartmentMarkerAsAFirstName(AttackTableTest& t) {
    const std::optional<CReply> added =
        Exchange(CRequest(kAddDepartment).Str("Sales").Str(kAdmin).Bytes());
    ASSERT_EQ(ResultOf(added), 0);
    CReply r = *added;
    r.Int();
    r.Int();
    const int32_t nDeptId = r.Int();
    const std::string email = "mallory@e2e.test";
    ASSERT_EQ(AttackTableTest::AddUser(email, "Mallory", "M", "pw"), 0);
    t.m_nExpectedUsers += 1;
    ASSERT_EQ(ResultOf(Exchange(
                  CRequest(kSetUserStatus).Str(email).Int(1).Str("Sales").Str(email).Bytes())),
              0);
    ASSERT_EQ(ResultOf(Exchange(
                  CRequest(kUpdateUserInfo).Str(email).Int(nDeptId).Str("").Str(email).Bytes())),
              0);
    for (const std::string marker :
         {" *~*department*~* ", "*~*DEPARTMENT*~*", "  *~*Department*~*"}) {
        SCOPED_TRACE(marker);
        EXPECT_EQ(ResultOf(Exchange(
                      CRequest(kChangeUserName).Str(email).Str(marker).Str("").Str(email).Bytes())),
                  1);
        EXPECT_EQ(AttackTableTest::AddUser("marker@e2e.test", marker, "", "pw"), 1);
    }
    // The settings notice makes the server load everything again, as at its next start.
    ASSERT_TRUE(Exchange(CRequest(kSettingsChanged, false).Bytes()));
    const CChanges changes = AttackTableTest::Everything();
    ASSERT_EQ(changes.nDepartments, 1);
    EXPECT_EQ(changes.departments[0].name, "Sales");
    const CChangedUser* user = changes.FindUser(email);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->fname, "Mallory");
    EXPECT_EQ(ResultOf(Exchange(CRequest(kUserLogin).Str(email).Str("pw").Str("").Bytes())), 0);
    EXPECT_EQ(DepartmentRecords(ReadTable(t.Install().UserTablePath())).size(), 1u);
}

// Another local user can open none of the tables: no digest to read, no lock to take on the
// history table. The child opens the program folder as root, so only the files' own modes
// decide (the test's temporary folders above it are private anyway).
void TablesClosedToAnotherUser(AttackTableTest& t) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const int dir = open(t.Install().ProgramFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(chmod(t.Install().ProgramFolder().c_str(), 0755), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(100);
        }
        int nOpened = 0;
        int bit = 1;
        for (const char* name : {"presendo.wdb", "presendo.wdm", "presendo.wdh"}) {
            const int fd = openat(dir, name, O_RDONLY);
            if (fd >= 0 || errno != EACCES) {
                nOpened |= bit;
            }
            if (fd >= 0) {
                close(fd);
            }
            bit <<= 1;
        }
        _exit(nOpened);
    }
    close(dir);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_TRUE(WaitForChild(child, status)) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits of the tables another user could open";
    // A status change still writes its user record and its history record.
    ASSERT_EQ(ResultOf(Exchange(
                  CRequest(kSetUserStatus).Str(kAdmin).Int(1).Str("in").Str(kAdmin).Bytes())),
              0);
    EXPECT_EQ(ReadTable(t.Install().HistoryTablePath()).size(), 1u);
}

// A FIFO planted as the communication log: the line is lost, the server goes on answering, and
// the key x still stops it (checked after every console row).
void FifoAsTheCommunicationLog(AttackTableTest& t) {
    ASSERT_EQ(mkfifo(t.Install().CommLogPath().c_str(), 0600), 0);
    for (int i = 0; i < 3; ++i) {
        AttackTableTest::SendRefusedPacketThenAGoodOne();
    }
    struct stat st {};
    ASSERT_EQ(lstat(t.Install().CommLogPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A file planted in place of the communication log gets none of the server's lines.
void PlantCommunicationLog(const std::string& path, mode_t mode, bool bOtherUser) {
    SCOPED_TRACE(std::to_string(mode) + (bOtherUser ? " another user's" : ""));
    std::ofstream(path, std::ios::binary) << "planted\n";
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    if (bOtherUser) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    AttackTableTest::SendRefusedPacketThenAGoodOne();
    EXPECT_EQ(ReadFileText(path), "planted\n");
    ASSERT_EQ(unlink(path.c_str()), 0);
}

// Once the planted file is gone the server makes its own log again.
void ExpectTheServersOwnCommunicationLog(const std::string& path) {
    AttackTableTest::SendRefusedPacketThenAGoodOne();
    EXPECT_NE(ReadFileText(path).find(" - Security Code Error "), std::string::npos);
}

// A file in place of the communication log that others may write.
void PlantedCommunicationLog(AttackTableTest& t) {
    const std::string path = t.Install().CommLogPath();
    for (const mode_t mode : {mode_t{0666}, mode_t{0620}}) {
        ASSERT_NO_FATAL_FAILURE(PlantCommunicationLog(path, mode, false));
    }
    ExpectTheServersOwnCommunicationLog(path);
}

// A file in place of the communication log that is another user's.
void PlantedCommunicationLogOfAnotherUser(AttackTableTest& t) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    const std::string path = t.Install().CommLogPath();
    ASSERT_NO_FATAL_FAILURE(PlantCommunicationLog(path, 0600, true));
    ExpectTheServersOwnCommunicationLog(path);
}

// ----- floods of the logs, a slow reader, planted files and a lost key -----

// Bytes of a file; 0 when there is none.
uintmax_t FileBytesOrZero(const std::string& path) {
    std::error_code ec;
    const uintmax_t n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

// Refused packets of one kind and bare connections: every one used to add a line or two to the
// communication log; from the third on their repeats are counted, so the log hardly grows.
void FloodIntoTheCommunicationLog(AttackTableTest& t) {
    const std::string path = t.Install().CommLogPath();
    const uintmax_t nBefore = FileBytesOrZero(path) + FileBytesOrZero(path + ".1");
    constexpr int kPackets = 1500;
    std::vector<uint8_t> wrongCode = PacketHeaderBytes(4, 0x12345678);
    wrongCode.insert(wrongCode.end(), {2, 0, 0, 0});
    for (int i = 0; i < kPackets; ++i) {
        ASSERT_TRUE(ExchangeRaw(wrongCode).empty());
    }
    for (int i = 0; i < kPackets; ++i) {
        const int fd = ConnectLoopback(kCommandPort);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // The serial server wrote (or counted) the flood's lines before it answers this.
    EXPECT_EQ(ResultOf(Exchange(CRequest(kConnectionTest).Str(kAdmin).Bytes())), 0);
    const uintmax_t nGrowth = FileBytesOrZero(path) + FileBytesOrZero(path + ".1") - nBefore;
    std::printf(
        "[ figures  ] communication log: %ju bytes for %d refused packets and %d bare "
        "connections\n",
        nGrowth, kPackets, kPackets);
    // Two lines of each kind, two count lines of each, a little more.
    EXPECT_LT(nGrowth, 1024u);
    const std::string text = ReadFileText(path);
    EXPECT_NE(text.find(" - Last line repeated "), std::string::npos) << text;
    EXPECT_NE(text.find(" - Last 2 lines repeated "), std::string::npos) << text;
}

// A FIFO planted as today's daily log (and tomorrow's, should the day change during the row):
// the line is lost, and the server goes on answering and reading its keys.
void FifoAsTheDailyLog(AttackTableTest& t) {
    const std::time_t now = std::time(nullptr);
    const std::vector<std::string> paths = {t.Install().DailyLogPath(now),
                                            t.Install().DailyLogPath(now + 86400)};
    for (const std::string& path : paths) {
        unlink(path.c_str());
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    }
    for (int i = 0; i < 3; ++i) {
        const std::optional<CReply> reply = Exchange(CRequest(kConnectionTest).Str(kAdmin).Bytes());
        ASSERT_TRUE(reply) << "the server no longer answers";
    }
    for (const std::string& path : paths) {
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

// The digest key emptied by a later line of the secrets file: a second start must refuse with a
// clear line and leave the key of the stored digests as it is, not make a new one.
void EmptiedDigestKey(AttackTableTest& t) {
    const std::string path = t.Install().SecurityValuesPath();
    const std::string original = ReadFileText(path);
    ASSERT_NE(original.find("\"Digest Key\""), std::string::npos);
    const std::string emptied = original + "\"Digest Key\"=\"\"\n";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << emptied;
    std::string out;
    EXPECT_NE(t.Install().Run({"Console"}, &out), 0);
    EXPECT_NE(out.find("Server Error: Digest Key Missing Or Empty - Presendo Server"),
              std::string::npos)
        << out;
    EXPECT_EQ(ReadFileText(path), emptied) << "the store was changed";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << original;
}

// Users whose records fill a Get Changes reply of about 6 MB: more than the server's socket and
// the reader's window hold, so the reply's end waits for the reader.
constexpr int kReplyUsers = 30000;

// A reader that takes a large reply 1 KiB at a time: the server gives up on it within its bounds
// (a wait that sees no room for 5 s, or the whole reply's 30 s) and drops the connection with a
// reset, so that nothing more of the reply reaches the reader; then another client is served.
void SlowReaderOfALargeReply(AttackTableTest& t) {
    for (int i = 0; i < kReplyUsers; ++i) {
        std::string email = std::to_string(i) + "@";
        email += std::string(100 - email.size(), 'm');
        ASSERT_EQ(AttackTableTest::AddUser(email, std::string(20, 'F'), std::string(20, 'L'), ""),
                  0);
    }
    t.m_nExpectedUsers += kReplyUsers;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int nWindow = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nWindow, sizeof(nWindow));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kCommandPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    std::vector<uint8_t> packet = PacketHeaderBytes(8);
    const std::vector<uint8_t> body = CRequest(kGetChanges).Int(0).Int(0).Bytes();
    packet.insert(packet.end(), body.begin(), body.end());
    ASSERT_TRUE(SendAllBytes(fd, packet));
    // Another client waits meanwhile; its request is answered once the slow one is dropped.
    std::atomic<bool> bAnswered{false};
    CBoundedThread other([&] {
        bAnswered =
            Exchange(CRequest(kConnectionTest).Str(kAdmin).Bytes(), kCommandPort, 0x50524553, 1, 90)
                .has_value();
    });
    const auto start = std::chrono::steady_clock::now();
    size_t nRead = 0;
    bool bEnded = false;
    uint8_t buf[1024];
    // Bounded: 60 s of reading, far short of the reply's 10 minutes at this pace.
    while (std::chrono::steady_clock::now() - start < 60s) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                bEnded = true;
                break;
            }
            nRead += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(100ms);
    }
    const auto held =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    close(fd);
    other.Join();
    std::printf("[ figures  ] slow reader: dropped after %lld s, read %zu bytes\n",
                static_cast<long long>(held.count()), nRead);
    EXPECT_TRUE(bEnded) << "the server still sent after 60 s";
    EXPECT_LT(nRead, static_cast<size_t>(kReplyUsers) * 200) << "the whole reply was read";
    EXPECT_TRUE(bAnswered) << "the other client was not served";
}

const CAttack kAttacks[] = {
    {"InstallPathFloodWithASlowStatusReader", EMode::Service, false, FloodWithASlowStatusReader},
    {"InstallPathFloodWithTheConsoleOutputBlocked", EMode::ConsoleOutputBlocked, false,
     FloodWithTheConsoleOutputBlocked},
    {"EightMiBTextsIntoTheDailyLog", EMode::Console, true, LongTextsIntoTheDailyLog},
    {"EightMiBNamesAndGetChanges", EMode::Console, false, LongNamesAndGetChanges},
    {"DepartmentMarkerAsAFirstName", EMode::Console, false, DepartmentMarkerAsAFirstName},
    {"TablesClosedToAnotherUser", EMode::Console, false, TablesClosedToAnotherUser},
    {"FifoAsTheCommunicationLog", EMode::Console, false, FifoAsTheCommunicationLog},
    {"PlantedCommunicationLog", EMode::Console, false, PlantedCommunicationLog},
    {"PlantedCommunicationLogOfAnotherUser", EMode::Console, false,
     PlantedCommunicationLogOfAnotherUser},
    // Floods of the logs, a slow reader, planted files and a lost key.
    {"FloodIntoTheCommunicationLog", EMode::Console, false, FloodIntoTheCommunicationLog},
    {"FifoAsTheDailyLog", EMode::Console, true, FifoAsTheDailyLog},
    {"EmptiedDigestKey", EMode::Console, false, EmptiedDigestKey},
    {"SlowReaderOfALargeReply", EMode::Console, false, SlowReaderOfALargeReply},
};

// ---- The status port held by a local user, and damaged tables and memos ----

// How long the service leaves between two tries of a status port that another process holds.
constexpr auto kStatusPortRetry = 10s;

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The first reply a monitor gets, asking again after every request that timed out; nullopt
// when none came within six requests (30 s).
std::optional<StatusReply> FirstStatusReply(CStatusClient& monitor) {
    for (int i = 0; i < 6; ++i) {
        if (std::optional<StatusReply> reply =
                monitor.Request(STATUS_CHECK_WORD_1, STATUS_CHECK_WORD_2)) {
            return reply;
        }
    }
    return std::nullopt;
}

// The status port taken before the service starts: the service says so in the event log, serves
// its clients, and takes the port once it is free (bounded by its retry).
void StatusPortTakenBeforeTheServiceStarts(AttackTableTest& t) {
    const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
    const CServiceHandle service(
        OpenService(scm.Get(), SERVER_SERVICE_NAME, SERVICE_START | SERVICE_STOP));
    ASSERT_TRUE(service);
    const std::optional<SERVICE_STATUS_PROCESS> running = QueryServerService();
    ASSERT_TRUE(running);
    SERVICE_STATUS status;
    ASSERT_TRUE(ControlService(service.Get(), SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 15s));
    ASSERT_TRUE(WaitForProcessEnd(static_cast<pid_t>(running->dwProcessId), 15s));
    const size_t nEntries = EventLogLines(t.Install()).size();

    CPortSquatter squatter(23078, INADDR_LOOPBACK);
    ASSERT_TRUE(squatter.Listening());
    ASSERT_TRUE(StartService(service.Get(), 0, nullptr));
    SERVICE_STATUS_PROCESS started{};
    ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 15s, &started));
    const auto pid = static_cast<pid_t>(started.dwProcessId);
    const std::vector<std::string> entries = EventLogLines(t.Install());
    ASSERT_EQ(entries.size(), nEntries + 1);
    EXPECT_NE(entries.back().find("\tPresendoServer\tError\t0xC0000004\t"), std::string::npos)
        << entries.back();
    EXPECT_NE(entries.back().find("\tPresendo Server: Status Port Could Not Be Opened"),
              std::string::npos)
        << entries.back();
    EXPECT_EQ(ResultOf(Exchange(CRequest(kConnectionTest).Str(kAdmin).Bytes())), 0);

    squatter.Close();
    const auto freed = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUntil([pid] { return ProcessListensOn(pid, 23078); }, 3 * kStatusPortRetry))
        << "the service never took its status port";
    std::printf("[ figures  ] status port taken %lld ms after it was freed\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - freed)
                                           .count()));
    CStatusClient monitor;
    ASSERT_TRUE(monitor.Connect());
    EXPECT_EQ(FirstStatusReply(monitor), StatusReplyOf("Presendo Server v3.20"));
    EXPECT_EQ(EventLogLines(t.Install()).size(), nEntries + 1) << "the tries were logged again";
}

// One status connection kept with a valid request every 4 s (under the 5-second receive
// time-out): the server closes it after its request gap, and a monitor that waits is served.
void StatusConnectionHeldWithARequestEvery4s(AttackTableTest&) {
    CStatusClient holder;
    ASSERT_TRUE(holder.Connect());
    ASSERT_EQ(holder.Request(STATUS_CHECK_WORD_1, STATUS_CHECK_WORD_2),
              StatusReplyOf("Presendo Server v3.20"));
    const auto held = std::chrono::steady_clock::now();
    CStatusClient monitor;
    ASSERT_TRUE(monitor.Connect());
    const std::optional<StatusReply> first = FirstStatusReply(monitor);
    const auto servedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - held);
    std::printf("[ figures  ] waiting monitor served %lld ms after the holder's last reply\n",
                static_cast<long long>(servedAfter.count()));
    EXPECT_EQ(first, StatusReplyOf("Presendo Server v3.20")) << "the holder kept the port";
    std::this_thread::sleep_for(4s - std::min<std::chrono::milliseconds>(servedAfter, 4s));
    EXPECT_FALSE(holder.Request(STATUS_CHECK_WORD_1, STATUS_CHECK_WORD_2))
        << "the holder was still served";
}

// The little-endian number of `size` bytes at offset.
uint32_t HeaderValue(const std::string& bytes, size_t offset, size_t size) {
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

// A memo file that keeps another writer's signature in its reserved bytes and lost its last
// memo, so that a user's memo pointer points past its end: the next load ends the server
// with a line that names the memo file and the record, and neither file is written.
void MemoPointerPastTheEndOfTheMemoFile(AttackTableTest& t) {
    const std::string email = "memo@e2e.test";
    ASSERT_EQ(AttackTableTest::AddUser(email, "Memo", "M", "pw"), 0);
    t.m_nExpectedUsers += 1;
    ASSERT_EQ(ResultOf(Exchange(CRequest(kUpdateUserInfo)
                                    .Str(email)
                                    .Int(0)
                                    .Str(std::string(600, 'i'))
                                    .Str(email)
                                    .Bytes())),
              0);
    const std::string memoPath = t.Install().MemoPath();
    const std::string whole = ReadFileText(memoPath);
    const std::string table = ReadFileText(t.Install().UserTablePath());
    ASSERT_GT(whole.size(), 512u);
    // The header block alone, with a signature where a table header keeps its lengths.
    std::string damaged = whole.substr(0, 512);
    damaged.replace(8, 8, std::string("\x01\x00\x01\x00SIGN", 8));
    WriteFileBytes(memoPath, damaged);

    EXPECT_FALSE(Exchange(CRequest(kSettingsChanged, false).Bytes()));
    EXPECT_TRUE(
        t.Console().WaitForLine("Database Error: Corrupt Memo - " + memoPath + " (Record 2)", 15s));
    EXPECT_EQ(t.Console().WaitForExit(15s), 0);
    EXPECT_EQ(ReadFileText(memoPath), damaged);
    EXPECT_EQ(ReadFileText(t.Install().UserTablePath()), table);

    WriteFileBytes(memoPath, whole);
    t.RestartConsole();
}

// A user table whose record length (300) or header length (32 more) disagrees with its
// fields: the next request that opens it ends the server with a line that says so, and the
// file keeps every byte; the record count is not "repaired".
void TableHeaderDisagreesWithItsFields(AttackTableTest& t) {
    const std::string path = t.Install().UserTablePath();
    const std::string whole = ReadFileText(path);
    const uint32_t nHeaderLength = HeaderValue(whole, 8, 2);
    for (const auto& [offset, value] :
         {std::pair<size_t, uint32_t>{10, 300}, {8, nHeaderLength + 32}}) {
        SCOPED_TRACE(offset);
        std::string damaged = whole;
        damaged[offset] = static_cast<char>(value & 0xFF);
        damaged[offset + 1] = static_cast<char>(value >> 8);
        WriteFileBytes(path, damaged);
        EXPECT_FALSE(
            Exchange(CRequest(kSetUserStatus).Str(kAdmin).Int(1).Str("in").Str(kAdmin).Bytes()));
        EXPECT_TRUE(t.Console().WaitForLine(
            "Database Error: Table Header Disagrees With Its Fields (-205) - " + path, 15s));
        EXPECT_EQ(t.Console().WaitForExit(15s), 0);
        EXPECT_EQ(ReadFileText(path), damaged);
        WriteFileBytes(path, whole);
        t.RestartConsole();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
}

const CAttack kStatusPortAndDamageAttacks[] = {
    {"StatusPortTakenBeforeTheServiceStarts", EMode::Service, false,
     StatusPortTakenBeforeTheServiceStarts},
    {"StatusConnectionHeldWithARequestEvery4s", EMode::Service, false,
     StatusConnectionHeldWithARequestEvery4s},
    {"MemoPointerPastTheEndOfTheMemoFile", EMode::Console, false,
     MemoPointerPastTheEndOfTheMemoFile},
    {"TableHeaderDisagreesWithItsFields", EMode::Console, false, TableHeaderDisagreesWithItsFields},
};

TEST_P(AttackTableTest, BoundHoldsThenAGoodRequestIsAnsweredAndTheTablesReadWhole) {
    GetParam().attack(*this);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    const std::optional<CReply> reply = Exchange(CRequest(kConnectionTest).Str(kAdmin).Bytes());
    ASSERT_TRUE(reply) << "the server no longer answers";
    EXPECT_EQ(reply->Bytes(), CExpected().Int(kConnectionTest).Int(0).Bytes());
    EXPECT_EQ(
        ResultOf(Exchange(CRequest(kUserLogin).Str(kAdmin).Str(kAdminPassword).Str("").Bytes())),
        0);
    const std::vector<CTableRecord> users = ReadTable(m_install.UserTablePath());
    EXPECT_EQ(UserRecords(users).size(), m_nExpectedUsers);
    EXPECT_EQ(FindRecord(users, kAdmin).Get("SETTINGS"), "1");
    // The history reader fails the test on a table it cannot read whole.
    ReadTable(m_install.HistoryTablePath());
    StopAndExpectOrderlyEnd();
}

INSTANTIATE_TEST_SUITE_P(Attacks, AttackTableTest, ::testing::ValuesIn(kAttacks),
                         [](const auto& test) { return std::string(test.param.pszName); });
INSTANTIATE_TEST_SUITE_P(StatusPortAndDamages, AttackTableTest,
                         ::testing::ValuesIn(kStatusPortAndDamageAttacks),
                         [](const auto& test) { return std::string(test.param.pszName); });

}  // namespace
