// The monitor's program-wide state shared by the window thread and the status-port reader: the
// service's name, the queue of lines waiting for the status list with its lock, and the reader's
// stop event; and the two functions that queue lines from any thread.
#pragma once

#include <deque>
#include <string>

#include "platform/Sync.h"

// Name by which the monitor opens the server's service.
extern const std::string g_strServiceName;

// Lines waiting to be shown in the status list, oldest first; appended by
// AddStatusLine/AddStatusMessage from any thread, emptied by the dialog's DrainStatusLines on the
// window thread.
extern CCriticalSection g_csStatusLines;
extern std::deque<std::string> g_StatusLines GUARDED_BY(g_csStatusLines);

// Manual-reset event that tells the status-port reader to stop; not signalled at start.
extern CEvent g_hMonitorStop;

// Queues a line for the status list; an empty text is dropped. Any thread.
void AddStatusLine(std::string strText);
// Queues the string-table entry of the given id (an id without one queues nothing). Any thread.
void AddStatusMessage(unsigned nId);
