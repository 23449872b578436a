// Notification-area icon on QSystemTrayIcon. The tray host may come and go (a panel restart):
// QSystemTrayIcon docks the icon again by itself with its current icon and tip, so nothing here
// watches for it.
#include "monitor/CSystemTray.h"

#include <QAction>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QMenu>
#include <QTimer>
#include <QWidget>

#include "monitor/MonitorResources.h"

CSystemTray::CSystemTray() = default;

CSystemTray::~CSystemTray() {
    RemoveTrayIcon();
}

QString CSystemTray::CutTip(const QString& strTip) {
    QString cut;
    int nBytes = 0;
    for (int i = 0; i < strTip.size();) {
        const int nLen = strTip.at(i).isHighSurrogate() && i + 1 < strTip.size() ? 2 : 1;
        const QString ch = strTip.mid(i, nLen);
        const int nChBytes = static_cast<int>(ch.toUtf8().size());
        if (nBytes + nChBytes > kMaxTipLength - 1) {
            break;
        }
        cut += ch;
        nBytes += nChBytes;
        i += nLen;
    }
    return cut;
}

bool CSystemTray::CreateTrayIcon(QWidget* pParent, unsigned uCallbackMessage, const QString& strTip,
                                 const QIcon& icon, unsigned uID, bool bHidden,
                                 const QString& strBalloonText, const QString& strBalloonTitle,
                                 int nBalloonTimeoutSec) {
    m_pTarget = pParent;
    m_uCallbackMessage = uCallbackMessage;
    m_uID = uID;
    m_strTip = CutTip(strTip);

    m_bStatusNotifierHost = IsStatusNotifierHost();
    m_pIcon = std::make_unique<QSystemTrayIcon>(icon);
    m_pIcon->setToolTip(m_strTip);
    connect(m_pIcon.get(), &QSystemTrayIcon::activated, this, &CSystemTray::OnActivated);

    m_bHidden = bHidden;
    if (bHidden) {
        return true;
    }
    m_pIcon->show();
    m_bHidden = m_bRemoved = false;
    if (!strBalloonText.isEmpty()) {
        m_pIcon->showMessage(strBalloonTitle, CutTip(strBalloonText), QSystemTrayIcon::Information,
                             nBalloonTimeoutSec * 1000);
    }
    return true;
}

bool CSystemTray::SetTrayIcon(const QIcon& icon) {
    if (!m_pIcon || icon.isNull()) {
        return false;
    }
    m_pIcon->setIcon(icon);
    return true;
}

bool CSystemTray::SetTrayIcon(int nResourceId) {
    const QIcon icon = LoadIconResource(nResourceId);
    if (icon.isNull()) {
        return false;
    }
    return SetTrayIcon(icon);
}

QIcon CSystemTray::GetIcon() const {
    return m_pIcon ? m_pIcon->icon() : QIcon();
}

bool CSystemTray::RemoveTrayIcon() {
    if (m_pIcon && !m_bRemoved) {
        m_pIcon->hide();
    }
    m_bHidden = m_bRemoved = true;
    return true;
}

QWidget* CSystemTray::GetNotifyTarget() const {
    return m_pTarget;
}

void CSystemTray::PrepareTrayMenu(QMenu*) {}

void CSystemTray::OnActivated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Context:
            emit TrayNotify(m_uID, WM_RBUTTONUP);
            break;
        case QSystemTrayIcon::DoubleClick:
            emit TrayNotify(m_uID, WM_LBUTTONDBLCLK);
            break;
        case QSystemTrayIcon::Trigger:
            // A StatusNotifierItem host sends one activation for the icon's click and none for
            // a double click: there it is what a double click is on a tray of icon windows.
            emit TrayNotify(m_uID, m_bStatusNotifierHost ? WM_LBUTTONDBLCLK : WM_LBUTTONUP);
            break;
        case QSystemTrayIcon::MiddleClick:
            emit TrayNotify(m_uID, WM_MBUTTONUP);
            break;
        case QSystemTrayIcon::Unknown:
            break;
    }
}

long CSystemTray::HandleTrayNotification(unsigned wParam, unsigned lParam) {
    if (wParam != m_uID) {
        return 0;
    }
    QWidget* pTarget = GetNotifyTarget();
    if (pTarget == nullptr) {
        return 0;
    }
    const unsigned nMessage = lParam & 0xFFFF;
    if (nMessage == WM_RBUTTONUP) {
        const QPoint ptCursor = QCursor::pos();
        QMenu* pMenu = LoadMenuResource(static_cast<int>(m_uID), pTarget);
        if (pMenu == nullptr) {
            return 0;
        }
        const QList<QAction*> actions = pMenu->actions();
        if (m_nDefaultMenuItem < actions.size()) {
            pMenu->setDefaultAction(actions.at(m_nDefaultMenuItem));
        }
        PrepareTrayMenu(pMenu);
        emit InitMenuPopup(pMenu);
        // The command arrives after the menu has closed, as a posted message would: a command
        // may run a modal dialog, whose event loop must not delete the menu under its own
        // signal.
        connect(pMenu, &QMenu::triggered, this, [this](QAction* pAction) {
            if (const unsigned nId = GetMenuCommandId(pAction)) {
                QMetaObject::invokeMethod(
                    this, [this, nId] { emit MenuCommand(nId); }, Qt::QueuedConnection);
            }
        });
        // A new menu for every click: the old one goes once it has closed and delivered its
        // command.
        connect(pMenu, &QMenu::aboutToHide, pMenu, &QObject::deleteLater);
        if (m_pMenu) {
            m_pMenu->close();
        }
        m_pMenu = pMenu;
        pMenu->popup(ptCursor);
        return 1;
    }
    if (nMessage == WM_LBUTTONDBLCLK) {
        std::unique_ptr<QMenu> pMenu(LoadMenuResource(static_cast<int>(m_uID), nullptr));
        if (!pMenu) {
            return 0;
        }
        const QList<QAction*> actions = pMenu->actions();
        if (m_nDefaultMenuItem >= actions.size()) {
            return 0;
        }
        const unsigned nCommand = GetMenuCommandId(actions.at(m_nDefaultMenuItem));
        QTimer::singleShot(0, this, [this, nCommand] { emit MenuCommand(nCommand); });
        return 1;
    }
    return 1;
}

namespace {
int g_nTrayAvailableForTest = -1;
}

bool CSystemTray::IsTrayAvailable() {
    if (g_nTrayAvailableForTest >= 0) {
        return g_nTrayAvailableForTest != 0;
    }
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void CSystemTray::SetTrayAvailableForTest(int nAvailable) {
    g_nTrayAvailableForTest = nAvailable;
}

namespace {
int g_nStatusNotifierHostForTest = -1;
}

// The question Qt asks when it shows an icon: with a StatusNotifierItem host on the session
// bus the icon goes there over D-Bus, else it docks as an icon window in the tray host.
bool CSystemTray::IsStatusNotifierHost() {
    if (g_nStatusNotifierHostForTest >= 0) {
        return g_nStatusNotifierHostForTest != 0;
    }
    const QString strWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr ||
        !bus.interface()->isServiceRegistered(strWatcher)) {
        return false;
    }
    QDBusInterface watcher(strWatcher, QStringLiteral("/StatusNotifierWatcher"), strWatcher, bus);
    return watcher.property("IsStatusNotifierHostRegistered").toBool();
}

void CSystemTray::SetStatusNotifierHostForTest(int nHost) {
    g_nStatusNotifierHostForTest = nHost;
}

bool IsWindowAnimationOn() {
    return false;
}

void HideToTray(QWidget* pWindow, bool /*bForce*/) {
    if (pWindow != nullptr) {
        pWindow->hide();
    }
}

void ShowFromTray(QWidget* pWindow, bool /*bForce*/) {
    if (pWindow == nullptr) {
        return;
    }
    pWindow->setWindowState(pWindow->windowState() & ~Qt::WindowMinimized);
    pWindow->show();
    pWindow->update();
    pWindow->raise();
    pWindow->activateWindow();
}
