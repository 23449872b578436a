// The server's run: start-up, the worker threads, the 200 ms main loop and the orderly stop.
#include "server/RunServer.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "core/CServerSettings.h"
#include "platform/Console.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "server/CBoardDatabase.h"
#include "server/Maintenance.h"
#include "server/RequestLog.h"
#include "server/ServerGlobals.h"
#include "server/ServiceHost.h"
#include "server/TableAccess.h"

namespace {

// A worker thread that RunServer started; one that failed to start is neither asked to stop
// nor waited for.
class CWorker {
public:
    CWorker(unsigned (*proc)(void*), CEvent& stop, CEvent& done) : m_stop(stop), m_done(done) {
        try {
            m_thread = std::thread([proc] { proc(nullptr); });
        } catch (const std::system_error&) {
            // not started: Stop() has nothing to wait for
        }
    }
    CWorker(const CWorker&) = delete;
    CWorker& operator=(const CWorker&) = delete;
    ~CWorker() { Stop(); }

    bool Started() const { return m_thread.joinable(); }

    // The stop/done handshake: ask the worker to end and wait for it without time-out.
    void Stop() {
        if (!m_thread.joinable()) {
            return;
        }
        m_stop.Set();
        m_done.Wait(INFINITE_WAIT);
        m_thread.join();  // the worker has set its done event and is returning
    }

private:
    CEvent& m_stop;
    CEvent& m_done;
    std::thread m_thread;
};

constexpr int kListenPollMs = 50;

void PrintLine(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Sockets need no process-wide initialisation on this system; the failure path of the start-up
// is kept for its log line.
bool InitSockets() {
    return true;
}

// Logs the event; its line.
std::string LogServerEvent(const char* action, const char* result, const char* user) {
    CLogEvent event;
    event.m_strAction = action;
    event.m_strResult = result;
    event.m_strUser = user;
    std::string line = FormatLogLine(event);
    LogEvent(std::move(event));
    return line;
}

// A start-up that ends before any worker runs: show the line, or report the service stopped
// with an error whose reason is the line.
void EndFailedStart(bool bConsole, const std::string& reason) {
    if (bConsole) {
        PrintLogLines();
    } else {
        SetServiceFailed(reason);
    }
}

// Waits until the command thread listens or has ended by itself; true when it listens. Both
// come at once after the thread's listen, which does not wait.
bool CommandPortOpened(const CWorker& commandWorker) {
    if (!commandWorker.Started()) {
        return false;
    }
    while (!g_hCommandListening.IsSet()) {
        if (g_hCommandDone.IsSet()) {
            return false;
        }
        g_hCommandListening.Wait(kListenPollMs);
    }
    return true;
}

// Waits until the status thread has made its first try to open its port (a try does not
// wait), or has ended.
void WaitForStatusPortTry(const CWorker& statusWorker) {
    if (!statusWorker.Started()) {
        return;
    }
    while (!g_hStatusPortTried.IsSet() && !g_hStatusDone.IsSet()) {
        g_hStatusPortTried.Wait(kListenPollMs);
    }
}

// A service reports itself running only once its command port listens: a port another
// process holds would otherwise leave a running service that serves nobody (or hand the
// clients' sign-ins to that process). Without the port it stops, saying why.
void ReportServing(const CWorker& commandWorker) {
    if (CommandPortOpened(commandWorker)) {
        g_dwServiceState.store(SERVICE_RUNNING);
        ReportServiceStatus(SERVICE_RUNNING, 0, 0, 0, 0);  // a failed report clears g_bRunning
        return;
    }
    LogServerEvent("Server Error", "Command Port Could Not Be Opened", "Presendo Server");
    LogServiceEvent(EVENTLOG_ERROR_TYPE, SERVICE_PORT_EVENT_ID,
                    "Presendo Server: Command Port Could Not Be Opened");
    g_bRunning.store(false);
}

}  // namespace

unsigned RunServer(void* /*pParam*/) {
    const bool bConsole = g_bConsole.load() != 0;
    const std::string appFolder = g_Settings.GetAppFolder();

    mkdir((appFolder + "/logs").c_str(), 0755);  // an existing folder is fine

    g_Database.SetDataPath(appFolder);
    if (const long rc = g_Database.LoadSecrets(); rc != 0) {
        // Without its digest key no password could be checked: serve nothing. A key made anew
        // would fail every stored digest, so an empty or missing one is never replaced here.
        EndFailedStart(bConsole,
                       LogServerEvent("Server Error",
                                      rc == REG_ERROR_NOT_FOUND ? "Digest Key Missing Or Empty"
                                                                : "Security Settings Unreadable",
                                      "Presendo Server"));
        return 0;
    }
    // Tables that others may write could be changed behind the server's back (a user made an
    // administrator) or locked by anyone: serve nothing from them.
    if (const std::string path = FirstWritableByOthers(g_Database.TableFiles()); !path.empty()) {
        EndFailedStart(bConsole, LogServerEvent("Server Error", "Table Writable By Group Or Others",
                                                path.c_str()));
        return 0;
    }
    g_Database.CreateHistoryTable();
    g_Database.SettleAndLoadAll();

    PerformMaintenance();

    for (CEvent* ev : {&g_hStatusStop, &g_hStatusDone, &g_hCommandStop, &g_hCommandDone,
                       &g_hCommandListening, &g_hStatusPortTried, &g_hMaintStop, &g_hMaintDone}) {
        ev->Reset();
    }
    CancelMaintenance();

    if (!InitSockets()) {
        EndFailedStart(bConsole,
                       LogServerEvent("Server Error", "Windows Sockets Initialization Failed",
                                      "Presendo Server"));
        return 0;
    }

    ScheduleMaintenance();

    std::optional<CWorker> statusWorker;
    std::optional<CConsoleInput> console;
    if (bConsole) {
        console.emplace();
        PrintLine(g_Settings.GetDescription());
        PrintLine(g_Settings.GetLegalNotice());
        PrintLine("Press \"X\" to exit.");
        PrintLine("");
    } else {
        statusWorker.emplace(StatusThread, g_hStatusStop, g_hStatusDone);
    }
    std::optional<CWorker> commandWorker;
    commandWorker.emplace(CommandThread, g_hCommandStop, g_hCommandDone);
    std::optional<CWorker> maintWorker;
    maintWorker.emplace(MaintenanceThread, g_hMaintStop, g_hMaintDone);
    if (!bConsole) {
        WaitForStatusPortTry(*statusWorker);
        ReportServing(*commandWorker);
    }

    while (g_bRunning.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!bConsole) {
            continue;
        }
        PrintLogLines();
        if (g_hCommandDone.IsSet()) {
            // The command thread ended by itself: its port could not be opened (the reason is
            // in the communication log). A console server that cannot serve says so and ends.
            LogServerEvent("Server Error", "Command Port Could Not Be Opened", "Presendo Server");
            maintWorker->Stop();
            g_bRunning.store(false);
            continue;
        }
        // SIGINT, SIGTERM and SIGHUP stop the console server as its key does.
        const int key = console->GetKey();
        if (key == 'x' || key == 'X' || console->StopSignalled()) {
            LogServerEvent("Server Notification", "Shutting Down Service",
                           "Presendo Server Monitor");
            commandWorker->Stop();
            maintWorker->Stop();
            g_bRunning.store(false);
        }
    }

    if (bConsole) {
        PrintLogLines();
    } else {
        statusWorker->Stop();
    }
    commandWorker->Stop();
    maintWorker->Stop();
    CancelMaintenance();

    if (!bConsole) {
        SetServiceStopped();  // nothing of the server runs after this report
    }
    return 0;
}
