// The monitor's main dialog as its tests drive it.
#include "DialogUnderTest.h"

#include <QCoreApplication>

#include "monitor/CHorzListBox.h"
#include "monitor/MonitorResources.h"

// Builds the dialog with no parent, so the test alone owns and destroys it through m_pDlg; the
// dialog takes ownership of the service control passed in.
void CDialogUnderTest::Open(std::unique_ptr<IServiceControl> pControl) {
    m_pDlg = std::make_unique<CPresendoServerMonitorDlg>(nullptr, std::move(pControl));
    m_pDlg->show();
    // Without this pass, the hide posted during showing stays queued and a test would still find
    // the dialog visible.
    QCoreApplication::processEvents();
}

QStringList CDialogUnderTest::ListLines() {
    QStringList lines;
    auto* pList = Item<CHorzListBox>(IDC_STATUS_LIST);
    // Rows are read from index 0 to GetCount() - 1, in display order; an empty list gives an empty
    // QStringList.
    for (int i = 0; i < pList->GetCount(); ++i) {
        lines << pList->GetText(i);
    }
    return lines;
}
