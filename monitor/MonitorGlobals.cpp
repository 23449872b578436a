// Program-wide state of the monitor and the status-line queue functions.
#include "monitor/MonitorGlobals.h"

#include "monitor/MonitorResources.h"

const std::string g_strServiceName = "PresendoServer";
std::deque<std::string> g_StatusLines;
CCriticalSection g_csStatusLines;
// MonitorThread resets this event as it ends, so each new reader starts with it clear.
CEvent g_hMonitorStop(true, false);

void AddStatusLine(std::string strText) {
    if (strText.empty()) {
        return;
    }
    // The empty check comes before the lock, so dropped texts never take it; moving the text
    // avoids copying it while locked.
    CSingleLock lock(g_csStatusLines);
    g_StatusLines.push_back(std::move(strText));
}

void AddStatusMessage(unsigned nId) {
    AddStatusLine(LoadResString(nId).toStdString());
}
