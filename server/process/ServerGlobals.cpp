// Definitions of the server's process-wide flags, events and timer.
#include "server/process/ServerGlobals.h"

std::atomic<int> g_bConsole{0};
std::atomic<bool> g_bRunning{false};

CEvent g_hStatusStop(true, false);
CEvent g_hStatusDone(true, false);
CEvent g_hCommandStop(true, false);
CEvent g_hCommandDone(true, false);
CEvent g_hCommandListening(true, false);
CEvent g_hStatusPortTried(true, false);
CEvent g_hMaintStop(true, false);
CEvent g_hMaintDone(true, false);
CWaitableTimer g_hMaintTimer;
