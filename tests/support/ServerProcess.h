// Test fixture pieces for the tests of the real programs: a temporary program folder with its own
// system dir, the real PresendoServer started in it, and a board client that speaks the command
// port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ListeningPort.h"
#include "support/FileText.h"
#include "support/JoinOnceDone.h"
#include "support/Sockets.h"

// The command port every end-to-end test talks to; the test program holds the port lock.
inline constexpr int kCommandPort = 23079;
inline constexpr int kStatusPort = 23078;

// A temporary folder tree: <root>/prog holds a copy of the server program (its program folder),
// <root>/system the system dir, <root>/tmp its temporary folder. Removed by the destructor.
class CTestInstall {
public:
    CTestInstall();
    ~CTestInstall();
    CTestInstall(const CTestInstall&) = delete;
    CTestInstall& operator=(const CTestInstall&) = delete;

    const std::string& Root() const { return m_root; }
    std::string ProgramFolder() const { return m_root + "/prog"; }
    std::string ServerPath() const { return ProgramFolder() + "/PresendoServer"; }
    std::string SystemDir() const { return m_root + "/system"; }
    std::string TempDir() const { return m_root + "/tmp"; }
    std::string CommLogPath() const { return TempDir() + "/PresendoComm.log"; }
    std::string UserTablePath() const { return ProgramFolder() + "/presendo.wdb"; }
    std::string MemoPath() const { return ProgramFolder() + "/presendo.wdm"; }
    std::string HistoryTablePath() const { return ProgramFolder() + "/presendo.wdh"; }
    std::string SecurityValuesPath() const {
        return SystemDir() +
               "/registry/HKEY_LOCAL_MACHINE/Software/Veltrano/Presendo Server/Security/values";
    }
    // The daily request log of the local date of t.
    std::string DailyLogPath(std::time_t t) const;

    // Runs the server program with the words given, waits for it, returns its exit code and
    // fills out/err with what it wrote.
    int Run(const std::vector<std::string>& args, std::string* out = nullptr,
            std::string* err = nullptr) const;
    // Writes a DWORD value of the settings key into the system dir's registry store.
    void SetSetting(const std::string& name, uint32_t value) const;
    // The digest key that BuildDB or the server stored ("" when there is none).
    std::string DigestKey() const;

private:
    std::string m_root;
};

// The environment of a child program: this process's, with PRESENDO_SYSTEM_DIR and TMPDIR set to
// the folders given (and no other PRESENDO_ variable).
std::vector<std::string> ChildEnvironment(const std::string& systemDir, const std::string& tempDir);
// Starts the install's server program with the words given, in its program folder, with the
// install's folders and the three descriptors as its standard streams; childSetup runs in the
// child before exec (limits, signal dispositions). The child's pid, or -1.
pid_t SpawnServer(const CTestInstall& install, const std::vector<std::string>& args, int inFd,
                  int outFd, int errFd, const std::function<void()>& childSetup = {});

// Kills the server child unless it exited (and reaps it), and closes its standard input's pipe.
void EndServerChild(pid_t pid, bool bExited, int stdinFd);

// The server running in console mode, its standard input a pipe (x stops it) and its standard
// output collected line by line by a reader thread, so that the server never blocks on a full
// pipe however long a test runs.
class CConsoleServer {
public:
    // Starts the program with the one word given (any letter case of "Console").
    explicit CConsoleServer(const CTestInstall& install, const std::string& word = "Console");
    ~CConsoleServer();
    CConsoleServer(const CConsoleServer&) = delete;
    CConsoleServer& operator=(const CConsoleServer&) = delete;

    // Waits until this process listens on the command port (or ended); false on time-out. A
    // port held by some other program is not taken for this server's.
    bool WaitUntilServing(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until a line equal to `line` was printed (lines already seen count); false on
    // time-out or when the output ended without it.
    bool WaitForLine(const std::string& line,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));
    // The next line not yet taken by NextLine; nullopt when none came within the limit.
    std::optional<std::string> NextLine(std::chrono::milliseconds limit = std::chrono::seconds(3));
    // Takes every line printed so far, so that the next NextLine waits for a new one.
    void SkipLines();
    // Every line printed so far.
    std::vector<std::string> Lines();
    // Sends a key to the server's standard input.
    void SendKey(char key);
    // Waits for the process to end and for its output to close; its exit code, or nullopt on
    // time-out (the process is then killed by the destructor).
    std::optional<int> WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(15));
    pid_t Pid() const { return m_pid; }

private:
    void ReadOutput(int fd);
    bool Reap();

    pid_t m_pid = -1;
    int m_stdin = -1;
    std::optional<int> m_exitCode;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
    size_t m_nextLine = 0;
    bool m_bOutputClosed = false;
    std::optional<CBoundedThread> m_reader;
};

// A request body built field by field, as the board's clients write it.
class CRequest {
public:
    explicit CRequest(int32_t code, bool withReserved = true);
    CRequest& Int(int32_t value);
    CRequest& Str(const std::string& text);
    // Raw bytes, e.g. a string count without its characters.
    CRequest& Raw(const std::vector<uint8_t>& bytes);
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    // Offsets at which a field ends (after the code, after the reserved integer, ...).
    const std::vector<size_t>& FieldEnds() const { return m_fieldEnds; }

private:
    std::vector<uint8_t> m_bytes;
    std::vector<size_t> m_fieldEnds;
};

// A reply body read field by field.
class CReply {
public:
    CReply() = default;
    explicit CReply(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    int32_t Int();
    std::string Str();
    size_t Size() const { return m_bytes.size(); }
    size_t Remaining() const { return m_bytes.size() - m_pos; }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_pos = 0;
};

// Sends one framed request to 127.0.0.1:port and reads the framed reply, each wait bounded by
// replyWaitSeconds. nullopt when the server closed the connection without a reply.
std::optional<CReply> Exchange(const std::vector<uint8_t>& body, int port = kCommandPort,
                               uint32_t securityCode = 0x50524553, uint32_t version = 1,
                               int replyWaitSeconds = 10);
// Sends raw bytes, then reads whatever comes back until the server closes (bounded by a few
// seconds); the bytes received.
std::vector<uint8_t> ExchangeRaw(const std::vector<uint8_t>& bytes, int port = kCommandPort);
// The 12-byte packet header in front of a body of that length.
std::vector<uint8_t> PacketHeaderBytes(uint32_t bodyLength, uint32_t securityCode = 0x50524553,
                                       uint32_t version = 1);

// Polls the condition every interval until it holds (true) or the limit passes (false).
bool WaitUntilTrue(const std::function<bool()>& condition,
                   std::chrono::milliseconds limit = std::chrono::seconds(5),
                   std::chrono::milliseconds interval = std::chrono::milliseconds(10));

bool FileExists(const std::string& path);
