// Test-only: a text picture of what the main dialog shows, for scripts that drive the real
// program under a private X session. The dump is on only when the environment variable
// PRESENDO_MONITOR_TEST_DUMP names a file; the dialog then rewrites that file on every tick of
// its status-queue timer. Nothing else in the program reads it.
#pragma once

#include <QString>
#include <QStringList>

class CPresendoServerMonitorDlg;

class CMonitorTestDump {
public:
    static constexpr const char* kEnvironmentVariable = "PRESENDO_MONITOR_TEST_DUMP";

    // The file the environment names, or empty when the dump is off.
    static QString FileFromEnvironment();

    // Starts recording the state texts the dialog shows (every text the state edit takes).
    CMonitorTestDump(CPresendoServerMonitorDlg& dlg, QString strFile);

    // Rewrites the file whole (written beside it, then renamed over it), one "Key=Value" a line:
    //   State=<state edit>            States=<every state text shown so far, joined by '|'>
    //   StartStop.Enabled=0|1         StartStop.Icon=start|stop   StartStop.Label=<label 1003>
    //   <Name>.Checked=0|1  <Name>.Enabled=0|1  <Name>.Centre=<x> <y> (screen pixels) for the
    //     controls AutoStart, Monitor, Logging, Save and StartStop
    //   Visible=0|1                   Tray=128|139|other
    //   Minimized=0|1  Maximized=0|1  Focus=<IDC_ name of the focused control, or "window">
    //   Time=<milliseconds since 1970 when the file was written>
    //   Line=<text>                   one per status-list line, top to bottom
    void Write();

private:
    CPresendoServerMonitorDlg& m_dlg;
    QString m_strFile;
    QStringList m_states;
};
