// The monitor's start-up.
#include "monitor/CPresendoServerMonitorApp.h"

#include <QApplication>

#include "monitor/CPresendoServerMonitorDlg.h"
#include "monitor/CSingleInstance.h"
#include "monitor/CTerminationSignal.h"
#include "monitor/MonitorResources.h"

bool CPresendoServerMonitorApp::InitInstance() {
    CSingleInstance instance(QStringLiteral("PresendoServerMonitor"));
    if (!instance.Acquire()) {
        return false;
    }

    // The program lives in the tray: hiding or closing its windows never ends it; only the
    // dialog's end does.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(LoadIconResource(IDR_MAINFRAME));

    // Sockets need no initialisation here, and the status-line lock is a plain object.
    CPresendoServerMonitorDlg dlg;
    QObject::connect(&instance, &CSingleInstance::ActivateRequested, &dlg,
                     &CPresendoServerMonitorDlg::ActivateFromAnotherStart);
    // SIGTERM ends the program as the tray menu's Exit does, so that the placement is saved.
    CTerminationSignal termination;
    QObject::connect(&termination, &CTerminationSignal::Terminated, &dlg,
                     [&dlg] { dlg.OnCommand(ID_APP_EXIT); });
    dlg.DoModal();
    dlg.EndMonitorThread();
    return false;
}
