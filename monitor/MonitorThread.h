// The status-port reader: one connection to the server's status port, asking for queued log
// lines over and over and queueing each line it gets for the status list, until g_hMonitorStop
// is set or the connection fails; says once when the replies stop.
#pragma once

// Runs on its own thread; nStatusPort is the server's status port on 127.0.0.1. Touches only its
// own socket, g_hMonitorStop and the status-line queue. Resets g_hMonitorStop as it ends.
void MonitorThread(int nStatusPort);

// Test hook: how many readers run at this moment, and the most that ever ran at the same time
// since the last ResetPeakReaderCount. The dialog keeps at most one; tests hold it to that.
int GetLiveReaderCount();
int GetPeakReaderCount();
void ResetPeakReaderCount();
