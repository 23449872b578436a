// The life of the server from loading its data to its orderly stop, and its worker threads.
#pragma once

#include <string>

// Where a run stands, as RunServer tells the host that runs it.
enum class ServerRunState {
    // The start ended before any worker ran (`reason` is its logged line); the run is over.
    StartFailed,
    // Service mode: the command port listens and the server serves.
    Serving,
    // Service mode: the command port could not be opened; the run stops without serving.
    PortFailed,
    // Every worker has ended; nothing of the server runs after this report.
    Stopped,
};

// The host's receiver of the run's reports, called on the thread that runs RunServer. A run
// reports StartFailed, or (in service mode Serving or PortFailed, then) Stopped; `reason` is
// empty but for StartFailed.
using ServerRunReport = void (*)(ServerRunState state, const std::string& reason);

// Runs the server until g_bRunning is cleared (service mode) or the key X is pressed (console
// mode), telling `report` where it stands. The result is 0.
unsigned RunServer(ServerRunReport report);

// Worker thread procedures; each ends through the stop/done handshake of ServerGlobals.h.
unsigned CommandThread(void* pParam);
unsigned StatusThread(void* pParam);
unsigned MaintenanceThread(void* pParam);
