// Test-only dump of the main dialog's visible state (see the header).
#include "monitor/MonitorTestDump.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QSaveFile>

#include <utility>

#include "monitor/CHorzListBox.h"
#include "monitor/CPresendoServerMonitorDlg.h"
#include "monitor/CXPIconButton.h"
#include "monitor/MonitorResources.h"

namespace {

QImage ImageOf(const QIcon& icon) {
    // QIcon has no equality, so icons are compared through their 16-pixel images: two icons match
    // when those images are equal pixel for pixel.
    return icon.pixmap(16).toImage();
}

QString Flag(bool b) {
    return b ? QStringLiteral("1") : QStringLiteral("0");
}

}  // namespace

QString CMonitorTestDump::FileFromEnvironment() {
    return qEnvironmentVariable(kEnvironmentVariable);
}

CMonitorTestDump::CMonitorTestDump(CPresendoServerMonitorDlg& dlg, QString strFile)
    : m_dlg(dlg), m_strFile(std::move(strFile)) {
    auto* pState = m_dlg.GetDlgItemAs<QLineEdit>(IDC_SERVICE_STATUS);
    // The text present at construction is recorded first, so States begins with what the dialog
    // already showed.
    m_states << pState->text();
    // The dialog is the context object, so this connection is removed when the dialog is
    // destroyed.
    QObject::connect(pState, &QLineEdit::textChanged, &m_dlg, [this](const QString& strText) {
        // Consecutive equal texts are collapsed; for example, a sequence of A, A, B records "A|B".
        if (m_states.isEmpty() || m_states.last() != strText) {
            m_states << strText;
        }
    });
}

void CMonitorTestDump::Write() {
    QStringList out;
    out << QStringLiteral("State=") + m_dlg.GetDlgItemAs<QLineEdit>(IDC_SERVICE_STATUS)->text();
    out << QStringLiteral("States=") + m_states.join(QLatin1Char('|'));

    auto* pButton = m_dlg.GetDlgItemAs<CXPIconButton>(IDC_START_STOP);
    const QImage face = ImageOf(pButton->GetButtonIcon());
    // The stop face is checked first. A face matching neither icon, a null one for instance, is
    // written as "other".
    out << QStringLiteral("StartStop.Icon=") +
               (face == ImageOf(LoadIconResource(IDI_STOP))    ? QStringLiteral("stop")
                : face == ImageOf(LoadIconResource(IDI_START)) ? QStringLiteral("start")
                                                               : QStringLiteral("other"));
    out << QStringLiteral("StartStop.Label=") +
               m_dlg.GetDlgItemAs<QLabel>(IDC_START_STOP_LABEL)->text();

    // Each control yields three lines in the same order: Checked, Enabled, then Centre.
    const struct {
        const char* pszName;
        int nId;
    } controls[] = {{"StartStop", IDC_START_STOP},
                    {"AutoStart", IDC_AUTO_START},
                    {"Monitor", IDC_ENABLE_MONITOR},
                    {"Logging", IDC_ENABLE_LOGGING},
                    {"Save", IDC_SAVE_SETTINGS}};
    for (const auto& control : controls) {
        auto* pControl = m_dlg.GetDlgItemAs<QAbstractButton>(control.nId);
        const QString strName = QString::fromLatin1(control.pszName);
        // The centre is mapped to global screen coordinates, so a script can click at those
        // pixels.
        const QPoint centre = pControl->mapToGlobal(pControl->rect().center());
        out << strName + QStringLiteral(".Checked=") + Flag(pControl->isChecked());
        out << strName + QStringLiteral(".Enabled=") + Flag(pControl->isEnabled());
        out << strName + QStringLiteral(".Centre=%1 %2").arg(centre.x()).arg(centre.y());
    }

    out << QStringLiteral("Visible=") + Flag(m_dlg.isVisible());
    out << QStringLiteral("Minimized=") + Flag(m_dlg.isMinimized());
    out << QStringLiteral("Maximized=") + Flag(m_dlg.isMaximized());
    const QWidget* pFocus = m_dlg.focusWidget();
    // No focus, or focus on the dialog itself, reads "window"; a focused control without an object
    // name gives an empty value.
    out << QStringLiteral("Focus=") + (pFocus == nullptr || pFocus == &m_dlg
                                           ? QStringLiteral("window")
                                           : pFocus->objectName());
    const QImage tray = ImageOf(m_dlg.GetTrayIcon().GetIcon());
    // The tray icon is written as the resource id it matches.
    out << QStringLiteral("Tray=") +
               (tray == ImageOf(LoadIconResource(IDR_MAINFRAME))      ? QStringLiteral("128")
                : tray == ImageOf(LoadIconResource(IDI_TRAY_STOPPED)) ? QStringLiteral("139")
                                                                      : QStringLiteral("other"));

    // This value changes on every write, so successive dumps can be told apart.
    out << QStringLiteral("Time=%1").arg(QDateTime::currentMSecsSinceEpoch());

    auto* pList = m_dlg.GetDlgItemAs<CHorzListBox>(IDC_STATUS_LIST);
    for (int i = 0; i < pList->GetCount(); ++i) {
        out << QStringLiteral("Line=") + pList->GetText(i);
    }

    // QSaveFile writes to a temporary file and renames it on commit. If open fails, nothing is
    // written and the previous file stays unchanged.
    QSaveFile file(m_strFile);
    if (file.open(QIODevice::WriteOnly)) {
        file.write((out.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
        file.commit();
    }
}
