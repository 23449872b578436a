// The server's process-wide objects. They are defined in this one file so that they are built
// before main in this order (and destroyed after it in the reverse order).
#include "server/process/ServerGlobals.h"

#include <list>
#include <string>

#include "core/CServerSettings.h"
#include "platform/Sync.h"
#include "server/data/CBoardDatabase.h"
#include "server/handlers/RequestHandler.h"
#include "server/handlers/RequestLog.h"
#include "server/process/ServiceNames.h"

// g_Database and g_RequestHandler are defined here, ahead of the service names.
CBoardDatabase g_Database;
CRequestHandler g_RequestHandler;

const std::string g_strServiceName = "PresendoServer";
const std::string g_strDisplayName = "Presendo Server";

// Loaded by main: nothing before main reads a file.
CServerSettings g_Settings{CServerSettings::Unloaded{}};

std::list<std::string> g_LogLines;
CCriticalSection g_csLogLines;
CCriticalSection g_csDailyLog;

// The mode and run flags, the workers' stop/done events and the maintenance timer
// (ServerGlobals.h).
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
