// The life of the server from loading its data to its orderly stop, and its worker threads.
#pragma once

// Runs the server until g_bRunning is cleared (service mode) or the key X is pressed (console
// mode). The argument is not read; the result is 0.
unsigned RunServer(void* pParam);

// Worker thread procedures; each ends through the stop/done handshake of ServerGlobals.h.
unsigned CommandThread(void* pParam);
unsigned StatusThread(void* pParam);
unsigned MaintenanceThread(void* pParam);

#include <string>

// Service host: reports the service stopped and wakes ServiceMain (service mode only).
void SetServiceStopped();
// Service host: the same for a start that failed: the stop is reported with an error, and
// `reason` is what the service manager's entry about it says.
void SetServiceFailed(const std::string& reason);
