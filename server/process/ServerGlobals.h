// Process-wide state of the server shared between RunServer, its worker threads and the
// service host: the mode and run flags, the workers' stop/done events and the maintenance timer.
// ServerGlobals.cpp defines them together with every other process-wide object of the server.
#pragma once

#include <atomic>

#include "platform/Sync.h"

// 1 in console mode; set by main before RunServer, never changed afterwards.
extern std::atomic<int> g_bConsole;
// The main loop of RunServer runs while it is set.
extern std::atomic<bool> g_bRunning;

// Stop/done handshake of the three workers: RunServer sets a stop event and waits for the
// matching done event; the worker resets its stop event and sets its done event on every way
// out. All manual-reset; RunServer resets them at its start (the Windows programs created them
// there, unset).
extern CEvent g_hStatusStop;
extern CEvent g_hStatusDone;
extern CEvent g_hCommandStop;
extern CEvent g_hCommandDone;
// Set by the command thread once its port listens (never when the port could not be opened);
// the service reports itself running only then. Manual-reset; RunServer resets it at its start.
extern CEvent g_hCommandListening;
// Set by the status thread after its first try to open its port, whether the port opened or
// not: the service reports itself running only then, so that whoever looks at the port once
// it runs (Install) sees whether the service holds it.
// Manual-reset; RunServer resets it at its start.
extern CEvent g_hStatusPortTried;
extern CEvent g_hMaintStop;
extern CEvent g_hMaintDone;
// Auto-reset waitable timer of the daily maintenance.
extern CWaitableTimer g_hMaintTimer;
