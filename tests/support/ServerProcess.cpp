// Fixture pieces for tests of the real programs: temporary installs, the server processes
// (spawned with their own system and temporary folders), a board client.
#include "support/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/Endian.h"
#include "support/PrivateTestEnvironment.h"
#include "support/Sockets.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void PutLE32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    EncodeLE32(b, v);
    out.insert(out.end(), b, b + 4);
}

}  // namespace

// Copies every entry of environ except those starting with PRESENDO_ or TMPDIR=, then appends the
// two given. This also drops this process's own PRESENDO_ marks, so the server uses only the
// install's folders.
std::vector<std::string> ChildEnvironment(const std::string& systemDir,
                                          const std::string& tempDir) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "PRESENDO_", 9) != 0 && std::strncmp(*e, "TMPDIR=", 7) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back("PRESENDO_SYSTEM_DIR=" + systemDir);
    env.push_back("TMPDIR=" + tempDir);
    return env;
}

pid_t SpawnServer(const CTestInstall& install, const std::vector<std::string>& args, int inFd,
                  int outFd, int errFd, const std::function<void()>& childSetup) {
    std::vector<std::string> env = ChildEnvironment(install.SystemDir(), install.TempDir());
    // Everything the child needs is built before fork, so the child only calls dup2, chdir, the
    // optional setup and execve. argv and envp point into path, copy and env, which stay alive
    // until execve; the copy of args gives writable storage for the char pointers.
    std::vector<char*> argv;
    std::string path = install.ServerPath();
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const std::string folder = install.ProgramFolder();

    const pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies, so the three standard streams survive execve
        // while originals opened with O_CLOEXEC close.
        dup2(inFd, STDIN_FILENO);
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        // 126 when the program folder cannot be entered and 127 when execve fails, so a test can
        // tell the two apart by the exit code.
        if (chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        if (childSetup) {
            childSetup();
        }
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // Negative when fork failed; the caller closes its own copies of the descriptors either way.
    return pid;
}

CTestInstall::CTestInstall() {
    // temp_directory_path follows TMPDIR, so the tree lands under the private test folder when one
    // is set. Failures of the later filesystem calls throw.
    std::string base = (fs::temp_directory_path() / "presendo-e2e-XXXXXX").string();
    if (mkdtemp(base.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_root = base;
    fs::create_directories(ProgramFolder());
    fs::create_directories(SystemDir());
    fs::create_directories(TempDir());
    // The temporary folder is 0700; the copied program is 0755, so other users can read and run
    // it.
    fs::permissions(TempDir(), fs::perms::owner_all);
    fs::copy_file(std::string(PRESENDO_BIN_DIR) + "/PresendoServer", ServerPath());
    fs::permissions(ServerPath(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
}

CTestInstall::~CTestInstall() {
    RemoveTestTree(m_root);
}

int CTestInstall::Run(const std::vector<std::string>& args, std::string* out,
                      std::string* err) const {
    const std::string outPath = m_root + "/run.out";
    const std::string errPath = m_root + "/run.err";
    // Standard input is /dev/null, so a program that reads it sees end of input at once. Output
    // and error go to files in the root, truncated on each run, and are read back only after the
    // child has ended.
    const int devnull = open("/dev/null", O_RDONLY);
    const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = SpawnServer(*this, args, devnull, outFd, errFd);
    close(devnull);
    close(outFd);
    close(errFd);
    int status = 0;
    // Bounded: a run that hangs is killed after 60 s.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // Polled with WNOHANG every 10 ms rather than a blocking wait, so the 60 s bound can be
    // checked.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (out != nullptr) {
        *out = ReadFileText(outPath);
    }
    if (err != nullptr) {
        *err = ReadFileText(errPath);
    }
    // A normal exit gives its status and a signal gives 128 plus its number, so a run killed with
    // SIGKILL after the bound returns 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void CTestInstall::SetSetting(const std::string& name, uint32_t value) const {
    const std::string key =
        SystemDir() + "/registry/HKEY_LOCAL_MACHINE/Software/Veltrano/Presendo Server";
    fs::create_directories(key);
    const std::string path = key + "/values";
    // Rewrites the whole values file: earlier lines for the same name and empty lines are dropped,
    // the rest are kept in order and the new value is appended, so setting a name twice leaves one
    // line for it.
    std::string text = ReadFileText(path);
    std::istringstream in(text);
    std::string line;
    std::string kept;
    const std::string prefix = "\"" + name + "\"=";
    while (std::getline(in, line)) {
        // rfind with position 0 matches only at the start, so this tests whether the line begins
        // with the prefix.
        if (line.rfind(prefix, 0) != 0 && !line.empty()) {
            kept += line + "\n";
        }
    }
    char hex[16];
    // Eight lowercase hex digits: a value of 300 is written as dword:0000012c.
    std::snprintf(hex, sizeof(hex), "%08x", value);
    kept += prefix + "dword:" + hex + "\n";
    std::ofstream(path, std::ios::trunc) << kept;
}

std::string CTestInstall::DailyLogPath(std::time_t t) const {
    std::tm local{};
    localtime_r(&t, &local);
    char name[32];
    // The name is pr_ followed by the local month, day and four-digit year (pr_MMDDYYYY.log) under
    // prog/logs.
    std::strftime(name, sizeof(name), "pr_%m%d%Y.log", &local);
    return ProgramFolder() + "/logs/" + name;
}

std::string CTestInstall::DigestKey() const {
    const std::string text = ReadFileText(SecurityValuesPath());
    const std::string prefix = "\"Digest Key\"=\"";
    // Takes the text between the "Digest Key"=" prefix and the next double quote; empty when the
    // entry or its closing quote is missing.
    const size_t at = text.find(prefix);
    if (at == std::string::npos) {
        return {};
    }
    const size_t begin = at + prefix.size();
    const size_t end = text.find('"', begin);
    return end == std::string::npos ? std::string() : text.substr(begin, end - begin);
}

CConsoleServer::CConsoleServer(const CTestInstall& install, const std::string& word) {
    int in[2];
    int out[2];
    // Both pipes are close-on-exec. The child's dup2 copies stay open as its stdin and stdout, but
    // the server inherits no pipe end beyond those, so the reader sees end of output once the
    // server's stdout closes.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const int errFd = open((install.Root() + "/console.err").c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    m_pid = SpawnServer(install, {word}, in[0], out[1], errFd);
    // The parent closes the child's ends; otherwise the read end would never reach end of file,
    // since this process would still hold a write end.
    close(in[0]);
    close(out[1]);
    close(errFd);
    m_stdin = in[1];
    // The reader starts last, once m_pid and m_stdin are set; it owns out[0] and closes it when
    // done.
    m_reader.emplace([this, fd = out[0]] { ReadOutput(fd); });
}

void EndServerChild(pid_t pid, bool bExited, int stdinFd) {
    // Only a child not yet reaped is killed: once waitpid has collected it, its pid may already
    // belong to another process.
    if (!bExited && pid > 0) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    if (stdinFd >= 0) {
        close(stdinFd);
    }
}

CConsoleServer::~CConsoleServer() {
    EndServerChild(m_pid, m_exitCode.has_value(), m_stdin);
    // The output closes once the process is gone (a child it left behind would hold it open,
    // but the server starts none).
    m_reader->Join();
}

void CConsoleServer::ReadOutput(int fd) {
    // Splits the byte stream at newlines. A line cut across two reads stays in partial until its
    // end arrives, and a last line without a newline is kept when the output closes. Each read's
    // lines are added under the mutex, then waiters are woken.
    std::string partial;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        // An interrupted read is retried; end of file or any other error ends the loop.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        partial.append(buf, static_cast<size_t>(n));
        size_t pos;
        std::lock_guard lock(m_mutex);
        while ((pos = partial.find('\n')) != std::string::npos) {
            m_lines.push_back(partial.substr(0, pos));
            partial.erase(0, pos + 1);
        }
        m_cv.notify_all();
    }
    close(fd);
    std::lock_guard lock(m_mutex);
    if (!partial.empty()) {
        m_lines.push_back(partial);
    }
    m_bOutputClosed = true;
    m_cv.notify_all();
}

bool CConsoleServer::Reap() {
    int status = 0;
    // The exit code is cached: waitpid is called only until it collects the child once, since a
    // reaped pid cannot be waited for again. The code follows Run's convention.
    if (!m_exitCode && waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return m_exitCode.has_value();
}

bool CConsoleServer::WaitUntilServing(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (ProcessListensOn(m_pid, kCommandPort)) {
            return true;
        }
        // Reaping between polls ends the wait early when the server died, for example during
        // start-up.
        if (Reap()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool CConsoleServer::WaitForLine(const std::string& line, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // The predicate also stops on closed output. The find after it tells a found line from output
    // that ended without it, and a time-out gives false either way.
    return m_cv.wait_for(lock, limit, [&] {
        for (const auto& l : m_lines) {
            if (l == line) {
                return true;
            }
        }
        return m_bOutputClosed;
    }) && std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
}

std::optional<std::string> CConsoleServer::NextLine(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // nullopt on time-out or when the output closed with every line already taken; otherwise
    // returns the line at m_nextLine and moves past it.
    if (!m_cv.wait_for(lock, limit,
                       [&] { return m_nextLine < m_lines.size() || m_bOutputClosed; }) ||
        m_nextLine >= m_lines.size()) {
        return std::nullopt;
    }
    return m_lines[m_nextLine++];
}

void CConsoleServer::SkipLines() {
    std::lock_guard lock(m_mutex);
    m_nextLine = m_lines.size();
}

std::vector<std::string> CConsoleServer::Lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

void CConsoleServer::SendKey(char key) {
    const ssize_t n = write(m_stdin, &key, 1);
    (void)n;
}

std::optional<int> CConsoleServer::WaitForExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Reap is checked before the deadline, so a process that already ended is seen even with a
    // zero limit.
    while (!Reap()) {
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What it printed before it ended.
    std::unique_lock lock(m_mutex);
    // After reaping, waits up to 5 s for the reader to reach end of output, so Lines and NextLine
    // include what the server printed before it ended. The exit code is returned even when this
    // wait runs out.
    m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_bOutputClosed; });
    return m_exitCode;
}

CRequest::CRequest(int32_t code, bool withReserved) {
    // Example: CRequest(5).Str("ab") gives 05 00 00 00, 00 00 00 00, 02 00 00 00, 'a', 'b', and
    // FieldEnds {4, 8, 14}.
    Int(code);
    if (withReserved) {
        Int(0);
    }
}

CRequest& CRequest::Int(int32_t value) {
    PutLE32(m_bytes, static_cast<uint32_t>(value));
    m_fieldEnds.push_back(m_bytes.size());
    return *this;
}

CRequest& CRequest::Str(const std::string& text) {
    // A 32-bit little-endian count, then the characters with no terminator.
    PutLE32(m_bytes, static_cast<uint32_t>(text.size()));
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
    m_fieldEnds.push_back(m_bytes.size());
    return *this;
}

CRequest& CRequest::Raw(const std::vector<uint8_t>& bytes) {
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    m_fieldEnds.push_back(m_bytes.size());
    return *this;
}

int32_t CReply::Int() {
    // With fewer than 4 bytes left, the position jumps to the end, so every later Int or Str also
    // fails.
    if (Remaining() < 4) {
        m_pos = m_bytes.size();
        return INT32_MIN;  // makes a missing field visible in the test's comparison
    }
    const int32_t v = static_cast<int32_t>(DecodeLE32(m_bytes.data() + m_pos));
    m_pos += 4;
    return v;
}

std::string CReply::Str() {
    const int32_t n = Int();
    // The count comes from Int, so a missing count (INT32_MIN), a negative one, or one past the
    // remaining bytes gives "<bad string>": a count of 3 with 2 bytes left is one such case. A
    // count of zero gives an empty string.
    if (n <= 0 || static_cast<size_t>(n) > Remaining()) {
        return n == 0 ? std::string() : std::string("<bad string>");
    }
    std::string s(reinterpret_cast<const char*>(m_bytes.data() + m_pos), static_cast<size_t>(n));
    m_pos += static_cast<size_t>(n);
    return s;
}

std::vector<uint8_t> PacketHeaderBytes(uint32_t bodyLength, uint32_t securityCode,
                                       uint32_t version) {
    std::vector<uint8_t> header;
    // Field order is version, body length, security code, each 32-bit little-endian.
    PutLE32(header, version);
    PutLE32(header, bodyLength);
    PutLE32(header, securityCode);
    return header;
}

std::optional<CReply> Exchange(const std::vector<uint8_t>& body, int port, uint32_t securityCode,
                               uint32_t version, int replyWaitSeconds) {
    const int fd = ConnectLoopback(port);
    // Returns nullopt when the connection is refused, the same as when no reply came.
    if (fd < 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> packet =
        PacketHeaderBytes(static_cast<uint32_t>(body.size()), securityCode, version);
    packet.insert(packet.end(), body.begin(), body.end());
    std::optional<CReply> reply;
    uint8_t header[12];
    // The header and the body each get the full wait.
    const int waitMs = replyWaitSeconds * 1000;
    // A reply is accepted only when its header carries version 1 and the default security code,
    // whatever the request used; the body length then comes from the header's second field.
    if (SendAllBytes(fd, packet) && ReadExactly(fd, header, sizeof(header), waitMs) &&
        DecodeLE32(header) == 1 && DecodeLE32(header + 8) == 0x50524553) {
        std::vector<uint8_t> bytes(DecodeLE32(header + 4));
        if (ReadExactly(fd, bytes.data(), bytes.size(), waitMs)) {
            reply.emplace(std::move(bytes));
        }
    }
    close(fd);
    return reply;
}

std::vector<uint8_t> ExchangeRaw(const std::vector<uint8_t>& bytes, int port) {
    std::vector<uint8_t> got;
    const int fd = ConnectLoopback(port);
    if (fd < 0) {
        return got;
    }
    // The send result is ignored; reading ends when the peer closes, on a receive error, or after
    // 8 s.
    SendAllBytes(fd, bytes);
    const auto deadline = Clock::now() + std::chrono::seconds(8);
    while (Clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        // A 200 ms poll keeps the 8 s deadline checked while nothing arrives.
        if (poll(&pfd, 1, 200) <= 0) {
            continue;
        }
        uint8_t buf[4096];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buf, buf + n);
    }
    close(fd);
    return got;
}

bool WaitUntilTrue(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                   std::chrono::milliseconds interval) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The condition is checked before the deadline, so it runs at least once even with a zero
        // limit and once more after the last sleep.
        if (condition()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link whose target is missing counts as missing.
    return stat(path.c_str(), &st) == 0;
}
