// The server's service host: the service entry and control handler that run RunServer as a
// service, its status reports and event-log entry, and the Install/Uninstall commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/ServiceManager.h"
#include "platform/Sync.h"

// The status handle received when the control handler was registered.
extern SERVICE_STATUS_HANDLE g_hServiceStatus;
// Manual-reset event that ServiceMain waits on; made by ServiceMain, set by SetServiceStopped,
// gone again when ServiceMain returns.
extern std::unique_ptr<CEvent> g_hServiceStop;
// The service state last reported; SERVICE_STOPPED at process start.
extern std::atomic<std::uint32_t> g_dwServiceState;
// The thread that runs RunServer in service mode; ServiceMain joins it once it has stopped.
extern std::thread g_hRunThread;

// The event id of the entry written when the service is told to stop (informational
// severity, code 2).
constexpr std::uint32_t SERVICE_STOP_EVENT_ID = 0x40000002;
// The event id of the entry written when the service stops at its start because its command
// port could not be opened (error severity, code 3).
constexpr std::uint32_t SERVICE_PORT_EVENT_ID = 0xC0000003;
// The event id of the entry written when the running service cannot open its status port
// (error severity, code 4); it goes on serving and tries the port again.
constexpr std::uint32_t SERVICE_STATUS_PORT_EVENT_ID = 0xC0000004;

// Service entry given to the dispatcher; its arguments are not read.
void ServiceMain(std::uint32_t argc, char** argv);
// Control handler: stop and shutdown start the orderly stop, anything else re-reports.
void ServiceCtrlHandler(std::uint32_t control);
// Reports the state with the controls accepted by the state (none while start-pending, else
// stop and shutdown). 1 when the report was made; 0 when it failed, which also clears
// g_bRunning so that a running server stops in order. Does not change g_dwServiceState.
int ReportServiceStatus(std::uint32_t dwState, std::uint32_t dwExitCode,
                        std::uint32_t dwServiceExitCode, std::uint32_t dwCheckPoint,
                        std::uint32_t dwWaitHint);
// For a process that ends at once for an error (the database error hook): in service mode,
// reports the service stopped with an error whose reason is `reason`, without waking anything;
// does nothing in the other modes.
void ReportServiceEndForError(const std::string& reason);
// Starts RunServer on g_hRunThread; 1 when it started, else 0.
int StartServerThread();
// Writes one event-log entry under the service's name, with the process's account as its
// user and `text` as its one insertion string; does nothing in console mode.
void LogServiceEvent(std::uint16_t type, std::uint32_t eventId, const char* text);

// No-argument mode of main: hands the process to the service dispatcher and returns when the
// service has stopped, or at once when the process was not started as the service. The
// dispatcher's result (1 or 0).
int RunServiceDispatcher();

// The command words of main other than "Console" and "BuildDB": opens the service manager
// with the right to create services (reporting when it cannot), then carries out "Install" or
// "Uninstall" (compared without regard to letter case); any other word does nothing more.
void RunServiceCommand(const char* pszWord);
// Registers the service (program path in double quotes, own process, automatic start, normal
// error control, the local system account) and starts it; then has the host start it when the
// machine starts (the boot unit on a systemd host, run as root), or says why not. 1 on success.
int InstallService();
// Sends the service the stop control and deletes it; the removal completes when its stop
// does. The boot unit is disabled when no service is left. 1 on success.
int UninstallService();
