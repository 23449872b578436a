// Fixture pieces of the service end-to-end tests: system dir scope, service status, processes,
// listening ports, the status-port client, runs under another user, tree snapshots.
#include "e2e/ServiceFixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Endian.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Returns nullopt for an unset variable, so an unset variable and one set to an empty string stay
// distinct when RestoreEnv later puts it back.
std::optional<std::string> GetEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Undoes a setenv done after GetEnv: a saved value is written back, and a variable that was unset
// before is unset again rather than left set to an empty string.
void RestoreEnv(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

// Splits each line at its first '=', so the value may itself contain '='; lines without '=' are
// skipped, and a key that appears twice keeps its last value. For example, "CurrentState=4" gives
// the key "CurrentState" and the value "4".
std::map<std::string, std::string> ParseKeyValues(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return values;
}

// Fields of /proc/<pid>/stat after the command name: [0] is the state.
std::vector<std::string> ProcStatFields(pid_t pid) {
    // The command name in parentheses may hold spaces or ')', so the fields are taken after the
    // last ')'. A process that is gone gives text without ')', and so an empty vector.
    const std::string text = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream in(text.substr(close + 1));
    std::string field;
    while (in >> field) {
        fields.push_back(field);
    }
    return fields;
}

// Makes this process the reaper of the service processes that the manager starts from it
// (they are detached with a double fork), so a test can read their exit codes.
void BecomeSubreaper() {
    // The static initialiser makes prctl run once per process, however many tests call this.
    static const bool s_bDone = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)s_bDone;
}

}  // namespace

// Both variables are saved before they are overridden, so the destructor can restore exactly what
// the process had.
CSystemDirScope::CSystemDirScope(const CTestInstall& install)
    : m_oldSystemDir(GetEnv("PRESENDO_SYSTEM_DIR")), m_oldTempDir(GetEnv("TMPDIR")) {
    setenv("PRESENDO_SYSTEM_DIR", install.SystemDir().c_str(), 1);
    setenv("TMPDIR", install.TempDir().c_str(), 1);
}

CSystemDirScope::~CSystemDirScope() {
    RestoreEnv("PRESENDO_SYSTEM_DIR", m_oldSystemDir);
    RestoreEnv("TMPDIR", m_oldTempDir);
}

std::string ServiceFolderOf(const CTestInstall& install) {
    return install.SystemDir() + "/services/" + SERVER_SERVICE_NAME;
}

// The status file is parsed as key=value lines, the form ParseKeyValues reads.
std::map<std::string, std::string> ReadStatusFile(const CTestInstall& install) {
    return ParseKeyValues(ReadFileText(ServiceFolderOf(install) + "/status"));
}

// A missing key or an empty value gives nullopt; text that is not a number gives 0 through
// strtoul.
std::optional<std::uint32_t> StatusFileValue(const CTestInstall& install, const std::string& key) {
    const auto values = ReadStatusFile(install);
    const auto it = values.find(key);
    if (it == values.end() || it->second.empty()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
}

// Any failure, whether opening the manager, opening the service or querying it, gives nullopt. The
// struct is returned only after a successful query has filled it.
std::optional<SERVICE_STATUS_PROCESS> QueryServerService() {
    const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) {
        return std::nullopt;
    }
    const CServiceHandle service(OpenService(scm.Get(), SERVER_SERVICE_NAME, SERVICE_QUERY_STATUS));
    SERVICE_STATUS_PROCESS status;
    if (!service || !QueryServiceStatusEx(service.Get(), &status)) {
        return std::nullopt;
    }
    return status;
}

// *last is refreshed on every poll, matching or not, so on a time-out the caller can report the
// last state seen, as InstallAndWaitServing does.
bool WaitForServiceState(std::uint32_t state, std::chrono::milliseconds limit,
                         SERVICE_STATUS_PROCESS* last) {
    return WaitUntil(
        [&] {
            const auto status = QueryServerService();
            if (status && last != nullptr) {
                *last = *status;
            }
            return status && status->dwCurrentState == state;
        },
        limit);
}

// Polls the condition with a 5 ms step until it holds or the limit passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return WaitUntilTrue(condition, limit, std::chrono::milliseconds(5));
}

// A zombie ("Z") or dead ("X") process counts as ended, as does one whose stat file can no longer
// be read.
bool IsProcessAlive(pid_t pid) {
    const auto fields = ProcStatFields(pid);
    return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

// Index 0 is field 3 of the file (the state), so index 17 is field 20. A zombie or a short read
// gives 0.
int ThreadCountOf(pid_t pid) {
    const auto fields = ProcStatFields(pid);
    // num_threads is field 20 of the file, the 18th after the command name.
    return fields.size() > 17 && fields[0] != "Z" ? std::atoi(fields[17].c_str()) : 0;
}

// Gives an empty string when the link cannot be read, for example when the process is gone.
std::string ProgramOf(pid_t pid) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : exe.string();
}

// waitpid returns the pid once a child of this process is reaped. The exit code is the status, or
// 128 plus the signal number, so SIGKILL (9) gives 137. A return of 0 means a child that is still
// running.
bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds limit, std::optional<int>* exitCode) {
    return WaitUntil(
        [&] {
            int status = 0;
            const pid_t got = waitpid(pid, &status, WNOHANG);
            if (got == pid) {
                if (exitCode != nullptr) {
                    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return true;
            }
            // A child of this process is waited for until it is reaped; another one ends when
            // it is gone. A service process's watcher leaves it a zombie, which then comes to
            // this process (the subreaper) to be reaped with its exit code.
            struct stat st {};
            return got < 0 && stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
        },
        limit);
}

// Candidates are the ProcessId recorded in the status file plus every numeric /proc entry;
// non-numeric names parse to 0 and are skipped.
void KillServerProcesses(const CTestInstall& install) {
    std::vector<pid_t> pids;
    if (const auto pid = StatusFileValue(install, "ProcessId"); pid && *pid != 0) {
        pids.push_back(static_cast<pid_t>(*pid));
    }
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* entry = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid > 0) {
                pids.push_back(pid);
            }
        }
        closedir(proc);
    }
    std::error_code ec;
    const std::string program = fs::canonical(install.ServerPath(), ec).string();
    // Sorting and unique drop the status-file pid, which the /proc scan also found, so no process
    // is killed twice.
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    // Each kill is followed by a wait of up to 5 s, so a killed process no longer holds the ports
    // when the next test starts.
    for (const pid_t pid : pids) {
        // Only a process of this install's own copy of the program.
        if (pid != getpid() && ProgramOf(pid) == program) {
            kill(pid, SIGKILL);
            WaitForProcessEnd(pid, std::chrono::seconds(5));
        }
    }
}

bool IsListening(int port, std::uint32_t* address) {
    return ListeningSocket(port, address).has_value();
}

// addressHost is in host order and is converted with htonl. A failed socket() leaves m_fd at -1,
// and m_bListening then stays false.
CPortSquatter::CPortSquatter(int port, std::uint32_t addressHost)
    : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(addressHost);
    // The earlier tests' connections may linger in TIME_WAIT on the port; the server's listen,
    // which sets the option too, is still refused while this socket listens.
    const int reuse = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    m_bListening = m_fd >= 0 &&
                   bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                   listen(m_fd, 4) == 0;
}

CPortSquatter::~CPortSquatter() {
    Close();
}

void CPortSquatter::Close() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

// Reads only the IPv4 table and returns the inode of the first matching socket in the LISTEN
// state. The columns are read in the order the kernel prints them: slot, local, remote, state,
// tx:rx queues, timer, retransmits, uid, timeout, inode.
std::optional<unsigned long> ListeningSocket(int port, std::uint32_t* address,
                                             unsigned long* pAcceptQueue) {
    std::istringstream in(ReadFileText("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        std::string queues;
        std::string timer;
        std::string retransmits;
        std::string uid;
        std::string timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // Example: a local field of "0100007F:5A27" has port 0x5A27 = 23079. On a little-endian
        // machine, the address 0x0100007F passes through ntohl as 0x7F000001, which is 127.0.0.1.
        const size_t colon = local.find(':');
        // State 0A is LISTEN; the address is the kernel's 32-bit value in hex, in network order
        // as the machine stores it, the port plain hex.
        if (colon == std::string::npos || state != "0A" ||
            std::strtoul(local.c_str() + colon + 1, nullptr, 16) != static_cast<unsigned>(port)) {
            continue;
        }
        if (address != nullptr) {
            const auto raw = static_cast<std::uint32_t>(
                std::strtoul(local.substr(0, colon).c_str(), nullptr, 16));
            *address = ntohl(raw);
        }
        // "tx_queue:rx_queue"; for a listening socket the receive queue holds the connections
        // that wait for accept().
        const size_t queueColon = queues.find(':');
        if (pAcceptQueue != nullptr && queueColon != std::string::npos) {
            *pAcceptQueue = std::strtoul(queues.c_str() + queueColon + 1, nullptr, 16);
        }
        return inode;
    }
    return std::nullopt;
}

// At most size-1 characters are copied, so the last byte stays zero. A longer line is cut, and a
// shorter one is zero-padded.
StatusReply StatusReplyOf(const std::string& line) {
    StatusReply reply{};
    std::copy_n(line.begin(), std::min(line.size(), reply.size() - 1), reply.begin());
    return reply;
}

CStatusClient::~CStatusClient() {
    Close();
}

// Closes any earlier connection first, so reconnecting does not leak its descriptor.
bool CStatusClient::Connect(int port) {
    Close();
    m_fd = ConnectLoopback(port);
    return m_fd >= 0;
}

// The two words are sent little-endian in an 8-byte request. The reply must arrive whole within
// the limit of 5000 passed to ReadExactly; a failed send or a short reply gives nullopt.
std::optional<StatusReply> CStatusClient::Request(std::uint32_t word1, std::uint32_t word2) {
    std::vector<std::uint8_t> request(8);
    EncodeLE32(request.data(), word1);
    EncodeLE32(request.data() + 4, word2);
    StatusReply reply{};
    if (!Send(request) || !ReadExactly(m_fd, reply.data(), reply.size(), 5000)) {
        return std::nullopt;
    }
    return reply;
}

bool CStatusClient::Send(const std::vector<std::uint8_t>& bytes) {
    return m_fd >= 0 && SendAllBytes(m_fd, bytes);
}

// Returns true only when the server closes its end before sending anything. Bytes that arrive are
// appended to *received, and the result then becomes false even if the close follows. A time-out,
// or no connection at all, also gives false.
bool CStatusClient::WaitForClose(std::chrono::milliseconds limit,
                                 std::vector<std::uint8_t>* received) {
    const auto deadline = Clock::now() + limit;
    bool bQuiet = true;
    while (m_fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{m_fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        std::uint8_t buf[1024];
        const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
        // recv gives 0 at end of file and a negative value on a reset; both are taken as the
        // server's close.
        if (n <= 0) {
            return bQuiet;  // end of file, or a reset: the server closed its end
        }
        bQuiet = false;
        if (received != nullptr) {
            received->insert(received->end(), buf, buf + n);
        }
    }
    return false;
}

void CStatusClient::Close() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

CRunResult RunServerAs(const CTestInstall& install, uid_t uid, gid_t gid,
                       const std::vector<std::string>& args, const std::string& tempDir,
                       const std::vector<std::string>& extraEnv) {
    CRunResult result;
    // Everything the child needs is made before fork.
    std::vector<std::string> env = ChildEnvironment(install.SystemDir(), tempDir);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // The pointers point into env, words and path, which live until this function returns, so they
    // stay valid through execve.
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string path = install.ServerPath();
    std::vector<std::string> words = args;
    std::vector<char*> argv{path.data()};
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    const std::string folder = install.ProgramFolder();
    const std::string outPath = install.Root() + "/runas.out";
    const std::string errPath = install.Root() + "/runas.err";

    // The files are this process's; the child writes through the descriptors it inherits.
    const int inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // In the child, the descriptors are copied over 0, 1 and 2; the copies lose O_CLOEXEC and so
    // survive execve. Supplementary groups and the group are dropped before the user, because once
    // setresuid has dropped root the group could no longer be changed. Exit code 126 means the
    // setup failed, and 127 means execve failed.
    const pid_t pid = fork();
    if (pid == 0) {
        if (dup2(inFd, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0 ||
            setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0 || chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent closes its copies whether or not fork succeeded; the child writes through its
    // own.
    close(inFd);
    close(outFd);
    close(errFd);
    // A failed fork returns the result as default-constructed, without waiting.
    if (pid < 0) {
        return result;
    }
    int status = 0;
    // Polls every 5 ms for up to 30 s. A child still running after that is killed and reaped with
    // a blocking wait, so its exit code reads 128 plus 9.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.nExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.strOut = ReadFileText(outPath);
    result.strErr = ReadFileText(errPath);
    return result;
}

// Describes each entry by relative path, octal mode, owner, group and inode, and each regular file
// also by size and full content. lstat describes a symbolic link itself, not its target. The sort
// makes the listing independent of directory order, so two listings are equal only if nothing
// changed; a file replaced under the same name still differs by its inode. An iteration error ends
// the walk quietly with what was gathered so far.
std::string SnapshotTree(const std::string& dir) {
    std::vector<std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0) {
            continue;
        }
        std::ostringstream entry;
        entry << fs::relative(it->path(), dir).string() << " mode=" << std::oct << st.st_mode
              << std::dec << " uid=" << st.st_uid << " gid=" << st.st_gid << " ino=" << st.st_ino;
        if (S_ISREG(st.st_mode)) {
            entry << " size=" << st.st_size << " content=[" << ReadFileText(it->path().string())
                  << "]";
        }
        entries.push_back(entry.str());
    }
    std::sort(entries.begin(), entries.end());
    std::string listing;
    for (const auto& e : entries) {
        listing += e + "\n";
    }
    return listing;
}

// One entry per line; the tests search these lines for tab-separated fields such as the source,
// level and event code.
std::vector<std::string> EventLogLines(const CTestInstall& install) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileText(install.SystemDir() + "/eventlog/Application.log"));
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The subreaper is set first, so service processes started during the test come back to this
// process with their exit codes. The scope comes next, so that BuildDB and the server see this
// install's system and temporary folders.
void CServiceTest::SetUp() {
    BecomeSubreaper();
    m_scope = std::make_unique<CSystemDirScope>(m_install);
    // Another server on this machine would answer in place of the one under test.
    ASSERT_TRUE(WaitUntil([] { return !IsListening(23079) && !IsListening(23078); },
                          std::chrono::seconds(15)))
        << "ports 23078/23079 are held by another process";
    std::string out;
    std::string err;
    // BuildDB must exit with 1, print nothing, and leave the table file in the program folder.
    ASSERT_EQ(m_install.Run({"BuildDB", ADMIN_EMAIL, "Ada", "Admin", "first-secret"}, &out, &err),
              1);
    ASSERT_EQ(out + err, "");
    ASSERT_TRUE(fs::exists(m_install.ProgramFolder() + "/presendo.wdb"));
}

// The presence of /run/systemd/system is the usual sign that systemd is the running init, so the
// expected line depends on the host.
std::string StartAtBootLine() {
    struct stat st {};
    return lstat("/run/systemd/system", &st) == 0
               ? "The service is not started when the machine starts: only root enables that, "
                 "for the machine's service database.\n"
               : "This host does not run systemd: the service is not started when the machine "
                 "starts.\n";
}

// The exact output that Install must print: two fixed lines plus the host-dependent start-at-boot
// line.
std::string InstalledOutput() {
    return "Installing the Presendo Server service...\n"
           "Presendo Server service successfully installed.\n" +
           StartAtBootLine();
}

// Server processes are killed first, so the next test's SetUp finds ports 23078 and 23079 free;
// the environment is restored afterwards.
void CServiceTest::TearDown() {
    KillServerProcesses(m_install);
    m_scope.reset();
}

// Returns 0 after recording a failure, and otherwise the pid of the serving process. The pid is
// taken from the last status seen, which WaitForServiceState fills in.
pid_t CServiceTest::InstallAndWaitServing() {
    std::string out;
    std::string err;
    EXPECT_EQ(m_install.Run({"Install"}, &out, &err), 1);
    EXPECT_EQ(out, InstalledOutput());
    EXPECT_EQ(err, "");
    SERVICE_STATUS_PROCESS status{};
    if (!WaitForServiceState(SERVICE_RUNNING, std::chrono::seconds(15), &status)) {
        ADD_FAILURE() << "the service did not reach SERVICE_RUNNING; last state "
                      << status.dwCurrentState;
        return 0;
    }
    // The running state is reported once the command port listens; the status port may open
    // a moment later.
    const auto pid = static_cast<pid_t>(status.dwProcessId);
    if (!WaitUntil([pid] { return ProcessListensOn(pid, 23079) && ProcessListensOn(pid, 23078); },
                   std::chrono::seconds(15))) {
        // Say why: a server started outside the tests' port lock may hold a port.
        ADD_FAILURE() << "the service's ports did not open; command port "
                      << (IsListening(23079) ? "held by another process" : "closed")
                      << ", status port "
                      << (IsListening(23078) ? "held by another process" : "closed")
                      << "; communication log:\n"
                      << ReadFileText(ServiceCommLogPath());
        return 0;
    }
    return pid;
}

// Creates the service entry with automatic start but does not start it. The program path is
// quoted, so a path with spaces stays one word of the command.
void CServiceTest::RegisterWithoutStart() {
    const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    ASSERT_TRUE(scm);
    const std::string command = "\"" + m_install.ServerPath() + "\"";
    const CServiceHandle service(CreateService(
        scm.Get(), SERVER_SERVICE_NAME, "Presendo Server", SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str()));
    ASSERT_TRUE(service);
}

// The communication log lives in a folder of the effective user under /tmp, not in the install.
std::string ServiceCommLogPath() {
    return "/tmp/presendo-" + std::to_string(geteuid()) + "/PresendoComm.log";
}

// Uninstall must exit with 1 and print exactly the two removal lines, with nothing on the error
// stream.
void CServiceTest::UninstallSayingRemoved() {
    std::string out;
    std::string err;
    EXPECT_EQ(m_install.Run({"Uninstall"}, &out, &err), 1);
    EXPECT_EQ(out,
              "Removing the Presendo Server service...\n"
              "Presendo Server service successfully removed.\n");
    EXPECT_EQ(err, "");
}
