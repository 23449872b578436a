// The monitor's main dialog as its tests drive it: built over a service control and shown as
// the program does, its controls by id, and the lines of its status list.
#pragma once

#include <QStringList>

#include <memory>

#include "monitor/CPresendoServerMonitorDlg.h"

class CDialogUnderTest {
protected:
    // Builds the dialog over pControl and shows it as the program does, then lets the events it
    // posted run (its close into the tray among them).
    void Open(std::unique_ptr<IServiceControl> pControl);
    // A control of the dialog; the test program ends when the dialog has none of that id.
    template <class T>
    T* Item(int nId) {
        T* p = m_pDlg->GetDlgItemAs<T>(nId);
        if (p == nullptr) {
            qFatal("control %d missing", nId);
        }
        return p;
    }
    QStringList ListLines();

    std::unique_ptr<CPresendoServerMonitorDlg> m_pDlg;
};
