// Fixture pieces for the end-to-end tests of the server as a service: a test install whose
// system dir the test process uses too, the service's status through the service manager and
// its status file, the processes and listening ports of the machine, a status-port client, and
// runs of the server program under another user.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ServiceManager.h"
#include "support/ServerProcess.h"

// Points this process's service manager and temporary folder (PRESENDO_SYSTEM_DIR, TMPDIR) at
// the install for the life of the object, so that the platform functions called by the test
// see the same database as the server programs it runs.
class CSystemDirScope {
public:
    explicit CSystemDirScope(const CTestInstall& install);
    ~CSystemDirScope();
    CSystemDirScope(const CSystemDirScope&) = delete;
    CSystemDirScope& operator=(const CSystemDirScope&) = delete;

private:
    std::optional<std::string> m_oldSystemDir;
    std::optional<std::string> m_oldTempDir;
};

// "PresendoServer", the service name the server registers.
inline constexpr const char* SERVER_SERVICE_NAME = "PresendoServer";

// <system dir>/services/PresendoServer
std::string ServiceFolderOf(const CTestInstall& install);
// The service's status file as it stands, key by key (empty when it cannot be read). This is
// what the service last published, without the manager's rule for a process that died.
std::map<std::string, std::string> ReadStatusFile(const CTestInstall& install);
// One number of the status file; nullopt when it is missing.
std::optional<std::uint32_t> StatusFileValue(const CTestInstall& install, const std::string& key);

// The service's status through the service manager of the current system dir; nullopt when
// the service cannot be opened for a query.
std::optional<SERVICE_STATUS_PROCESS> QueryServerService();
// Polls QueryServerService until the service is in `state` or the limit passes; the last
// status read goes to `last`.
bool WaitForServiceState(std::uint32_t state, std::chrono::milliseconds limit,
                         SERVICE_STATUS_PROCESS* last = nullptr);

// Polls `condition` every 5 ms until it holds or the limit passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// The process exists and has not ended (a zombie counts as ended).
bool IsProcessAlive(pid_t pid);
// Number of threads of a live process; 0 when it is gone.
int ThreadCountOf(pid_t pid);
// The program file a live process runs ("" when it is gone).
std::string ProgramOf(pid_t pid);
// Waits until the process has ended; a child of this process (service processes are, since the
// fixture makes this process their subreaper) is reaped and its exit code stored in
// `exitCode`.
bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds limit,
                       std::optional<int>* exitCode = nullptr);
// Kills (SIGKILL) and reaps every process that runs the install's copy of the server: the one
// the status file names and any other; only ever processes of this test's own program copy.
void KillServerProcesses(const CTestInstall& install);

// Whether a TCP socket listens on `port` (IPv4); its local address goes to `address` (host
// byte order).
bool IsListening(int port, std::uint32_t* address = nullptr);
// The inode of the socket that listens on `port`, its local address as above, and the number
// of connections waiting for its accept() in `pAcceptQueue`.
std::optional<unsigned long> ListeningSocket(int port, std::uint32_t* address = nullptr,
                                             unsigned long* pAcceptQueue = nullptr);
// A listening socket of this test on a port of this machine, as a local user would take the
// port before the server does (0.0.0.0:23079 unless told otherwise).
class CPortSquatter {
public:
    explicit CPortSquatter(int port = 23079, std::uint32_t addressHost = 0);
    ~CPortSquatter();
    CPortSquatter(const CPortSquatter&) = delete;
    CPortSquatter& operator=(const CPortSquatter&) = delete;

    bool Listening() const { return m_bListening; }
    void Close();

private:
    int m_fd;
    bool m_bListening = false;
};

// The 512-byte reply of the status port.
using StatusReply = std::array<std::uint8_t, 512>;
// A reply holding `line` followed by zero bytes.
StatusReply StatusReplyOf(const std::string& line);

// A monitor's connection to the status port of this machine.
class CStatusClient {
public:
    CStatusClient() = default;
    ~CStatusClient();
    CStatusClient(const CStatusClient&) = delete;
    CStatusClient& operator=(const CStatusClient&) = delete;

    bool Connect(int port = 23078);
    // Sends the two words (little-endian) and reads the 512-byte reply; nullopt when the
    // server closed the connection or sent nothing within 5 s.
    std::optional<StatusReply> Request(std::uint32_t word1, std::uint32_t word2);
    // Sends raw bytes without waiting for a reply.
    bool Send(const std::vector<std::uint8_t>& bytes);
    // Waits until the server closes its end; true when it did within the limit and sent
    // nothing before. Bytes it sent go to `received`.
    bool WaitForClose(std::chrono::milliseconds limit, std::vector<std::uint8_t>* received);
    void Close();

private:
    int m_fd = -1;
};

// The result of a run of the server program.
struct CRunResult {
    int nExitCode = -1;
    std::string strOut;
    std::string strErr;
};

// Runs the install's server program as user `uid` and group `gid` (supplementary groups
// dropped), from its program folder, with the install's system dir, the temporary folder
// `tempDir` and the extra environment entries given ("NAME=value"); waits at most 30 s.
CRunResult RunServerAs(const CTestInstall& install, uid_t uid, gid_t gid,
                       const std::vector<std::string>& args, const std::string& tempDir,
                       const std::vector<std::string>& extraEnv = {});

// A listing of every entry under `dir`: relative path, type, mode, owner, group, inode and,
// for files, size and content; two equal listings mean nothing there changed.
std::string SnapshotTree(const std::string& dir);

// The communication log a service process writes: the per-user temporary folder's, since the
// service does not take the TMPDIR of the test that starts it.
std::string ServiceCommLogPath();

// The lines of the event log of the install's system dir.
std::vector<std::string> EventLogLines(const CTestInstall& install);

// The line Install adds about the start at boot in a test: the tests' private system dir is not
// the machine's database, so even on a systemd host no unit is enabled.
std::string StartAtBootLine();
// What Install prints on its standard output when it registered the service.
std::string InstalledOutput();

// Base of the service tests: a fresh install with a built database (one administrator,
// ADMIN_EMAIL), this process's service manager pointed at it, the fixed ports checked to be
// free, and every server process of the install killed at the end.
class CServiceTest : public ::testing::Test {
public:
    static constexpr const char* ADMIN_EMAIL = "ada.admin@example.com";

protected:
    void SetUp() override;
    void TearDown() override;

    // Runs "Install" and waits until the service runs and both of its ports listen; the
    // service process's id, or 0 (with a failure recorded) when it did not get there.
    pid_t InstallAndWaitServing();
    // Registers the service as "Install" would, without starting it.
    void RegisterWithoutStart();
    // Runs "Uninstall" and checks that it says it removed the service.
    void UninstallSayingRemoved();

    CTestInstall m_install;
    std::unique_ptr<CSystemDirScope> m_scope;
};
