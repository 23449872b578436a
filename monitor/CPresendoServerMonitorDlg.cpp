// The monitor's main dialog: initialisation, timers, menus, the settings page, service control
// and the status list.
#include "monitor/CPresendoServerMonitorDlg.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSettings>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/CPacket.h"
#include "core/CommandCodes.h"
#include "core/PRSocket.h"
#include "core/WireFormat.h"
#include "monitor/CAboutDlg.h"
#include "monitor/CHorzListBox.h"
#include "monitor/CReadOnlyEdit.h"
#include "monitor/CSpinButtonCtrl.h"
#include "monitor/CXPIconButton.h"
#include "monitor/MonitorGlobals.h"
#include "monitor/MonitorMessageBox.h"
#include "monitor/MonitorResources.h"
#include "monitor/MonitorTestDump.h"
#include "monitor/MonitorThread.h"
#include "monitor/StatusLineDrain.h"

namespace {

constexpr int kSocketTimeOutSeconds = 5;

}  // namespace

QString CPresendoServerMonitorDlg::StateText(uint32_t dwState) {
    switch (dwState) {
        case IServiceControl::kStopped:
            return QStringLiteral("Stopped");
        case IServiceControl::kStartPending:
            return QStringLiteral("Starting...");
        case IServiceControl::kStopPending:
            return QStringLiteral("Stopping...");
        case IServiceControl::kRunning:
            return QStringLiteral("Running");
        case IServiceControl::kContinuePending:
            return QStringLiteral("Continuing...");
        case IServiceControl::kPausePending:
            return QStringLiteral("Pausing...");
        case IServiceControl::kPaused:
            return QStringLiteral("Paused");
        default:
            return QStringLiteral("Unknown");
    }
}

namespace {

// Controls that move with the right edge, in the order they are registered, and the two that
// stretch with it.
constexpr int kMoveWithRightEdge[] = {
    IDC_SERVICE_STATUS,
    IDC_START_STOP,
    IDC_AUTO_START,
    IDC_ENABLE_MONITOR,
    IDC_CLEAR_STATUS,
    IDC_ENABLE_LOGGING,
    IDC_REMOVE_LOGS,
    IDC_REMOVE_LOGS_DAYS,
    IDC_START_STOP_LABEL,
    IDC_REMOVE_LOGS_DAYS_LABEL,
    IDC_SERVICE_CONTROL_GROUP,
    IDC_SERVICE_MONITOR_GROUP,
    IDC_SERVER_LOGGING_GROUP,
    IDC_HISTORY_GROUP,
    IDC_HISTORY_DAYS,
    IDC_ENABLE_HISTORY,
    IDC_HISTORY_LABEL,
    IDC_HISTORY_DAYS_LABEL,
    IDC_SAVE_SETTINGS,
    IDC_REMOVE_LOGS_SPIN,
    IDC_HISTORY_SPIN,
};
constexpr int kStretchWithRightEdge[] = {IDC_STATUS_LIST, IDC_FRAME};

}  // namespace

CPresendoServerMonitorDlg::CPresendoServerMonitorDlg(
    QWidget* pParent, std::unique_ptr<IServiceControl> pServiceControl)
    : CTemplateDialog(g_tmplServerMonitor, pParent),
      m_hIcon(LoadIconResource(IDR_MAINFRAME)),
      m_pServiceControl(std::move(pServiceControl)),
      m_nStatusPort(STATUS_PORT),
      m_nCommandPort(COMMAND_PORT) {
    // A window of its own with caption, window menu and sizing frame; no minimise or maximise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setContextMenuPolicy(Qt::DefaultContextMenu);

    m_lstStatus = GetDlgItemAs<CHorzListBox>(IDC_STATUS_LIST);
    m_btnStartStop = GetDlgItemAs<CXPIconButton>(IDC_START_STOP);
    m_chkRemoveLogs = GetDlgItemAs<QCheckBox>(IDC_REMOVE_LOGS);
    m_spinRemoveLogsDays = GetDlgItemAs<CSpinButtonCtrl>(IDC_REMOVE_LOGS_SPIN);
    m_spinStatusHistoryDays = GetDlgItemAs<CSpinButtonCtrl>(IDC_HISTORY_SPIN);
    m_editRemoveLogsDays = GetDlgItemAs<CReadOnlyEdit>(IDC_REMOVE_LOGS_DAYS);
    m_editStatusHistoryDays = GetDlgItemAs<CReadOnlyEdit>(IDC_HISTORY_DAYS);

    m_timerStatusQueue.setInterval(kStatusQueuePeriodMs);
    m_timerServicePoll.setInterval(kServicePollPeriodMs);
    m_timerMonitorOff.setInterval(kMonitorOffPeriodMs);
    // A coarse timer may move a 5-minute period by up to 5 % (15 s); the switch-off keeps to it.
    m_timerMonitorOff.setTimerType(Qt::PreciseTimer);
    connect(&m_timerStatusQueue, &QTimer::timeout, this,
            [this] { OnTimer(ID_TIMER_STATUS_QUEUE); });
    connect(&m_timerServicePoll, &QTimer::timeout, this,
            [this] { OnTimer(ID_TIMER_SERVICE_POLL); });
    connect(&m_timerMonitorOff, &QTimer::timeout, this, [this] { OnTimer(ID_TIMER_MONITOR_OFF); });

    connect(&m_TrayIcon, &CSystemTray::TrayNotify, this,
            [this](unsigned nId, unsigned nMessage) { OnTrayNotify(nId, nMessage); });
    connect(&m_TrayIcon, &CSystemTray::MenuCommand, this, &CPresendoServerMonitorDlg::OnCommand);
    connect(&m_TrayIcon, &CSystemTray::InitMenuPopup, this,
            [this](QMenu* pMenu) { OnInitMenuPopup(pMenu, false); });

    ConnectControls();
    // The end of the desktop session may end the program without the dialog's end.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this] {
        if (m_bPlacementRestored) {
            SavePlacement();
        }
    });

    if (const QString strDump = CMonitorTestDump::FileFromEnvironment(); !strDump.isEmpty()) {
        m_pTestDump = std::make_unique<CMonitorTestDump>(*this, strDump);
    }
}

CPresendoServerMonitorDlg::~CPresendoServerMonitorDlg() {
    if (m_bPlacementRestored) {
        SavePlacement();
    }
    EndMonitorThread();
    m_TrayIcon.RemoveTrayIcon();
}

void CPresendoServerMonitorDlg::ConnectControls() {
    const auto onClick = [this](int nId, void (CPresendoServerMonitorDlg::*handler)()) {
        if (auto* pButton = GetDlgItemAs<QAbstractButton>(nId)) {
            connect(pButton, &QAbstractButton::clicked, this,
                    [this, handler] { (this->*handler)(); });
        }
    };
    onClick(IDC_AUTO_START, &CPresendoServerMonitorDlg::OnAutoStart);
    onClick(IDC_ENABLE_MONITOR, &CPresendoServerMonitorDlg::OnEnableMonitor);
    onClick(IDC_START_STOP, &CPresendoServerMonitorDlg::OnStartStop);
    onClick(IDC_CLEAR_STATUS, &CPresendoServerMonitorDlg::OnClearStatus);
    onClick(IDC_ENABLE_LOGGING, &CPresendoServerMonitorDlg::OnEnableLogging);
    onClick(IDC_REMOVE_LOGS, &CPresendoServerMonitorDlg::OnRemoveLogs);
    onClick(IDC_ENABLE_HISTORY, &CPresendoServerMonitorDlg::OnEnableHistory);
    onClick(IDC_SAVE_SETTINGS, &CPresendoServerMonitorDlg::OnSaveSettings);
    for (CReadOnlyEdit* pEdit : {m_editRemoveLogsDays, m_editStatusHistoryDays}) {
        connect(pEdit, &QLineEdit::textChanged, this, [this] { OnDaysChanged(); });
    }
}

void CPresendoServerMonitorDlg::DoDataExchange(bool bSave) {
    DDX_Check(bSave, IDC_AUTO_START, m_bAutoStart);
    DDX_Check(bSave, IDC_ENABLE_MONITOR, m_bMonitorOn);
    DDX_Check(bSave, IDC_ENABLE_LOGGING, m_bLogging);
    DDX_Check(bSave, IDC_REMOVE_LOGS, m_bRemoveLogs);
    DDX_Text(bSave, IDC_REMOVE_LOGS_DAYS, m_nRemoveLogsDays);
    QString strState = StateText(m_dwServiceState);
    DDX_Text(bSave, IDC_SERVICE_STATUS, strState);
    DDX_Check(bSave, IDC_ENABLE_HISTORY, m_bStatusHistory);
    DDX_Text(bSave, IDC_HISTORY_DAYS, m_nStatusHistoryDays);
}

bool CPresendoServerMonitorDlg::OnInitDialog() {
    CTemplateDialog::OnInitDialog();
    setWindowIcon(m_hIcon);

    // Layout: anchors, the fixed height, no narrower than the template, then the last placement
    // over the centred default.
    const QSize templateSize = size();
    m_layout.SetOrigin(templateSize);
    for (int nId : kMoveWithRightEdge) {
        m_layout.Add(GetDlgItem(nId), GetTemplateRect(nId), CAnchorLayout::kMoveRight);
    }
    for (int nId : kStretchWithRightEdge) {
        m_layout.Add(GetDlgItem(nId), GetTemplateRect(nId), CAnchorLayout::kStretchRight);
    }
    setMinimumSize(templateSize);
    setMaximumHeight(templateSize.height());
    if (const QScreen* pScreen = screen()) {
        QRect rc(QPoint(), templateSize);
        rc.moveCenter(pScreen->availableGeometry().center());
        move(rc.topLeft());
    }
    RestorePlacement();

    m_Settings.Load();

    m_lstStatus->InsertString(-1, QString::fromStdString(m_Settings.GetDescription()));
    m_lstStatus->InsertString(-1, QString::fromStdString(m_Settings.GetLegalNotice()));
    m_lstStatus->InsertString(-1, QString());

    m_bLogging = m_Settings.m_bLogging;
    m_bRemoveLogs = m_Settings.m_bRemoveLogs;
    m_nRemoveLogsDays = m_Settings.m_nRemoveLogsDays;
    m_bStatusHistory = m_Settings.m_bStatusHistory;
    m_nStatusHistoryDays = m_Settings.m_nStatusHistoryDays;

    m_btnStartStop->SetIcon(LoadIconResource(IDI_START));
    m_chkRemoveLogs->setEnabled(m_bLogging != 0);
    m_spinRemoveLogsDays->SetRange(1, 31);
    m_spinStatusHistoryDays->SetRange(1, 45);
    const bool bRemoveDays = m_bLogging != 0 && m_bRemoveLogs != 0;
    m_editRemoveLogsDays->setEnabled(bRemoveDays);
    m_spinRemoveLogsDays->setEnabled(bRemoveDays);
    m_editStatusHistoryDays->setEnabled(m_bStatusHistory != 0);

    UpdateData(false);

    g_hMonitorStop.Reset();
    m_TrayIcon.CreateTrayIcon(this, WM_TRAYNOTIFY, QStringLiteral("Presendo Service Monitor"),
                              LoadIconResource(IDI_TRAY_STOPPED), IDR_TRAYMENU, false);

    UpdateServiceStatus();

    m_timerStatusQueue.start();
    m_timerServicePoll.start();

    // Hide into the tray as soon as the window has been shown. Without a tray host the window
    // stays: the icon could not be seen, and it docks by itself once a host appears.
    if (CSystemTray::IsTrayAvailable()) {
        QMetaObject::invokeMethod(
            this, [this] { OnSysCommand(SC_CLOSE); }, Qt::QueuedConnection);
    }

    m_bInitialised = true;
    return true;
}

void CPresendoServerMonitorDlg::accept() {}

void CPresendoServerMonitorDlg::closeEvent(QCloseEvent* pEvent) {
    OnSysCommand(SC_CLOSE);
    pEvent->ignore();
}

void CPresendoServerMonitorDlg::resizeEvent(QResizeEvent* pEvent) {
    CTemplateDialog::resizeEvent(pEvent);
    m_layout.Apply(size());
    NotePlacement();
}

void CPresendoServerMonitorDlg::moveEvent(QMoveEvent* pEvent) {
    CTemplateDialog::moveEvent(pEvent);
    NotePlacement();
}

// The normal rectangle is noted only while the window is in its normal state: a maximised
// window keeps the rectangle it had before, and comes back maximised over it.
void CPresendoServerMonitorDlg::NotePlacement() {
    if (isVisible() && !isMinimized() && !isMaximized() && geometry() != m_rcPlacement) {
        m_rcPlacementBefore = m_rcPlacement;
        m_rcPlacement = geometry();
    }
}

void CPresendoServerMonitorDlg::changeEvent(QEvent* pEvent) {
    CTemplateDialog::changeEvent(pEvent);
    if (pEvent->type() != QEvent::WindowStateChange || !isVisible()) {
        return;
    }
    const bool bMaximised = isMaximized();
    // The window manager may tell the maximised size before the state (or after it): a size
    // noted already that spans the screen is that maximised one, no normal rectangle, so the
    // one before it is kept.
    const QScreen* pScreen = screen();
    if (bMaximised && !m_bMaximised && m_rcPlacement == geometry() &&
        m_rcPlacementBefore.isValid() && pScreen != nullptr &&
        frameGeometry().width() >= pScreen->availableGeometry().width()) {
        m_rcPlacement = m_rcPlacementBefore;
    }
    m_bMaximised = bMaximised;
}

void CPresendoServerMonitorDlg::setVisible(bool bVisible) {
    // A hidden window is withdrawn, and the window manager forgets that it was maximised: it
    // is put back over its normal rectangle, and maximised again when it was.
    if (bVisible && !isVisible()) {
        if (m_rcPlacement.isValid()) {
            setGeometry(m_rcPlacement);
        }
        if (m_bMaximised) {
            setWindowState(windowState() | Qt::WindowMaximized);
        }
    }
    CTemplateDialog::setVisible(bVisible);
}

void CPresendoServerMonitorDlg::contextMenuEvent(QContextMenuEvent* pEvent) {
    QMenu* pMenu = CreateWindowMenu();
    connect(pMenu, &QMenu::aboutToHide, pMenu, &QObject::deleteLater);
    pMenu->popup(pEvent->globalPos());
}

QMenu* CPresendoServerMonitorDlg::CreateWindowMenu() {
    auto* pMenu = new QMenu(this);
    pMenu->setObjectName(QStringLiteral("WindowMenu"));
    const auto add = [pMenu](unsigned nId, const char* pszText) {
        pMenu->addAction(QString::fromLatin1(pszText))->setData(nId);
    };
    add(SC_CLOSE, "Close Service Monitor");
    pMenu->addSeparator();
    add(IDM_SYS_START, "Start Service");
    add(IDM_SYS_STOP, "Stop Service");
    pMenu->addSeparator();
    add(IDM_SYS_ABOUT, "About...");
    pMenu->addSeparator();
    add(IDM_SYS_EXIT, "Exit");
    OnInitMenuPopup(pMenu, true);
    // Posted, so that a command that runs a modal dialog does so after the menu has gone.
    connect(pMenu, &QMenu::triggered, this, [this](QAction* pAction) {
        if (const unsigned nId = GetMenuCommandId(pAction)) {
            QMetaObject::invokeMethod(
                this, [this, nId] { OnSysCommand(nId); }, Qt::QueuedConnection);
        }
    });
    return pMenu;
}

void CPresendoServerMonitorDlg::OnSysCommand(unsigned nID) {
    switch (nID) {
        case IDM_SYS_START:
        case IDM_SYS_STOP:
            OnStartStop();
            break;
        case IDM_SYS_ABOUT:
            OnAbout();
            break;
        case IDM_SYS_EXIT:
            if (m_pAboutBox) {
                m_pAboutBox->reject();
            }
            done(QDialog::Accepted);
            break;
        case SC_CLOSE:
            // Hidden without a tray host the window could not be brought back but by a second
            // start: it is minimised instead.
            if (CSystemTray::IsTrayAvailable()) {
                HideToTray(this, false);
            } else {
                showMinimized();
            }
            break;
        default:
            break;
    }
}

void CPresendoServerMonitorDlg::OnCommand(unsigned nID) {
    switch (nID) {
        case ID_TRAY_ABOUT:
            OnAbout();
            break;
        case ID_TRAY_OPEN:
            OnToggleWindow();
            break;
        case ID_TRAY_START:
        case ID_TRAY_STOP:
            OnStartStop();
            break;
        case ID_APP_EXIT:
            // The application's exit closes the main window, which the dialog takes as Cancel;
            // an open about box goes first, so that its own loop does not hold the end back.
            if (m_pAboutBox) {
                m_pAboutBox->reject();
            }
            reject();
            break;
        default:
            break;
    }
}

void CPresendoServerMonitorDlg::OnTimer(int nIDEvent) {
    switch (nIDEvent) {
        case ID_TIMER_STATUS_QUEUE:
            if (m_lstStatus->GetCount() > kMaxStatusLines) {
                m_lstStatus->ResetContent();
            }
            DrainStatusLines();
            if (m_pTestDump) {
                m_pTestDump->Write();
            }
            break;
        case ID_TIMER_SERVICE_POLL:
            if (m_bFirstPollDone) {
                UpdateServiceStatus();
            }
            break;
        case ID_TIMER_MONITOR_OFF:
            SwitchMonitorOff();
            break;
        default:
            break;
    }
}

void CPresendoServerMonitorDlg::OnInitMenuPopup(QMenu* pPopupMenu, bool) {
    for (QAction* pItem : pPopupMenu->actions()) {
        switch (GetMenuCommandId(pItem)) {
            case ID_TRAY_START:
            case IDM_SYS_START:
                OnUpdateStartService(pItem);
                break;
            case ID_TRAY_STOP:
            case IDM_SYS_STOP:
                OnUpdateStopService(pItem);
                break;
            case ID_TRAY_OPEN:
                OnUpdateToggleWindow(pItem);
                break;
            default:
                break;
        }
    }
}

long CPresendoServerMonitorDlg::OnTrayNotify(unsigned wParam, unsigned lParam) {
    if (lParam == WM_LBUTTONDBLCLK) {
        OnToggleWindow();
        return 1;
    }
    return m_TrayIcon.HandleTrayNotification(wParam, lParam);
}

void CPresendoServerMonitorDlg::OnUpdateStartService(QAction* pItem) {
    pItem->setEnabled(m_dwServiceState == IServiceControl::kStopped);
}

void CPresendoServerMonitorDlg::OnUpdateStopService(QAction* pItem) {
    pItem->setEnabled(m_dwServiceState == IServiceControl::kRunning);
}

// A minimised window counts as closed: it is not in view, so the first item shows it.
bool CPresendoServerMonitorDlg::IsShownInView() const {
    return isVisible() && !isMinimized();
}

void CPresendoServerMonitorDlg::OnUpdateToggleWindow(QAction* pItem) {
    if (IsShownInView()) {
        pItem->setText(QStringLiteral("Close Service Monitor"));
    }
}

void CPresendoServerMonitorDlg::OnToggleWindow() {
    if (IsShownInView()) {
        HideToTray(this, false);
    } else {
        ShowFromTray(this, false);
    }
}

void CPresendoServerMonitorDlg::ActivateFromAnotherStart() {
    ShowFromTray(this, false);
    if (m_pAboutBox) {
        m_pAboutBox->raise();
        m_pAboutBox->activateWindow();
    }
}

// --- Settings page ---

void CPresendoServerMonitorDlg::OnEnableLogging() {
    const bool bLogging = GetDlgItemAs<QCheckBox>(IDC_ENABLE_LOGGING)->isChecked();
    m_chkRemoveLogs->setEnabled(bLogging);
    m_editRemoveLogsDays->setEnabled(bLogging && m_chkRemoveLogs->isChecked());
    OnDaysChanged();
}

void CPresendoServerMonitorDlg::OnRemoveLogs() {
    m_editRemoveLogsDays->setEnabled(m_chkRemoveLogs->isChecked());
    OnDaysChanged();
}

void CPresendoServerMonitorDlg::OnEnableHistory() {
    m_editStatusHistoryDays->setEnabled(GetDlgItemAs<QCheckBox>(IDC_ENABLE_HISTORY)->isChecked());
    OnDaysChanged();
}

void CPresendoServerMonitorDlg::OnDaysChanged() {
    if (m_bInitialised) {
        SetControlEnabled(GetDlgItem(IDC_SAVE_SETTINGS), true);
    }
}

void CPresendoServerMonitorDlg::OnSaveSettings() {
    UpdateData(true);
    m_nRemoveLogsDays = std::max<int32_t>(m_nRemoveLogsDays, 1);
    m_nStatusHistoryDays = std::max<int32_t>(m_nStatusHistoryDays, 1);

    m_Settings.m_bLogging = m_bLogging;
    m_Settings.m_bRemoveLogs = m_bRemoveLogs;
    m_Settings.m_nRemoveLogsDays = m_nRemoveLogsDays;
    m_Settings.m_bStatusHistory = m_bStatusHistory;
    m_Settings.m_nStatusHistoryDays = m_nStatusHistoryDays;

    if (m_Settings.Save()) {
        SetControlEnabled(GetDlgItem(IDC_SAVE_SETTINGS), false);
        SendSettingsChanged();
    } else {
        MonitorMessageBox(
            this,
            QStringLiteral(
                "Unable to Save Settings. Ensure program is running with Administrator rights."),
            MessageBoxIcon::Exclamation);
    }
    // The page now shows the values as saved (a clamped count as 1). That is no change of the
    // user's, so it must not enable "Save Settings" again after a successful save.
    const bool bInitialised = std::exchange(m_bInitialised, false);
    UpdateData(false);
    m_bInitialised = bInitialised;
}

void CPresendoServerMonitorDlg::OnClearStatus() {
    m_lstStatus->ResetContent();
}

void CPresendoServerMonitorDlg::OnAbout() {
    // One about box at a time: the tray's About... while it is open brings it forward.
    if (m_pAboutBox) {
        m_pAboutBox->raise();
        m_pAboutBox->activateWindow();
        return;
    }
    // Modal to no other window: an application-modal box would also block the tray icon's
    // window, so that neither a click nor the menu reached the program while the box is open.
    CAboutDlg about;
    about.setWindowModality(Qt::WindowModal);
    about.m_strLegalNotice = QString::fromStdString(m_Settings.GetLegalNotice());
    about.m_strVersion = CAboutDlg::FormatVersion(m_Settings.m_nVersion);
    m_pAboutBox = &about;
    about.exec();
}

// --- Placement ---

QString CPresendoServerMonitorDlg::GetPlacementFile() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Presendo"),
                     QStringLiteral("PresendoServerMonitor"))
        .fileName();
}

// The placement is the window's client rectangle (without the window manager's frame), put back
// with setGeometry: a frame-inclusive placement (saveGeometry, move) is put back before the window
// manager has told the frame's size, and so comes back a title-bar height away.
void CPresendoServerMonitorDlg::RestorePlacement() {
    m_bPlacementRestored = true;
    QSettings profile(GetPlacementFile(), QSettings::IniFormat);
    const QVariant placement = profile.value(QStringLiteral("DialogSize/WindowPlacement"));
    if (placement.typeId() != QMetaType::QRect) {
        return;
    }
    QRect rc = placement.toRect();
    if (rc.isEmpty()) {
        return;
    }
    // The height never changes and the width never falls below the template's.
    rc.setSize(QSize(std::max(rc.width(), minimumWidth()), minimumHeight()));
    rc = KeptOnScreen(rc);
    setGeometry(rc);
    m_rcPlacement = rc;
    m_bMaximised = profile.value(QStringLiteral("DialogSize/WindowMaximized")).toBool();
    if (m_bMaximised) {
        setWindowState(windowState() | Qt::WindowMaximized);
    }
}

// A placement saved on a larger or another screen comes back inside the available area of the
// screen it is nearest to: as wide as that area at most (never below the template's width), and
// moved in so that none of it lies outside.
QRect CPresendoServerMonitorDlg::KeptOnScreen(QRect rc) const {
    const QScreen* pScreen = QGuiApplication::screenAt(rc.center());
    if (pScreen == nullptr) {
        pScreen = QGuiApplication::primaryScreen();
    }
    if (pScreen == nullptr) {
        return rc;
    }
    const QRect area = pScreen->availableGeometry();
    rc.setWidth(std::max(minimumWidth(), std::min(rc.width(), area.width())));
    rc.moveLeft(std::max(area.left(), std::min(rc.left(), area.right() + 1 - rc.width())));
    rc.moveTop(std::max(area.top(), std::min(rc.top(), area.bottom() + 1 - rc.height())));
    return rc;
}

void CPresendoServerMonitorDlg::SavePlacement() {
    QSettings profile(GetPlacementFile(), QSettings::IniFormat);
    profile.setValue(QStringLiteral("DialogSize/WindowPlacement"),
                     m_rcPlacement.isValid() ? m_rcPlacement : geometry());
    profile.setValue(QStringLiteral("DialogSize/WindowMaximized"), m_bMaximised);
    profile.sync();
}

// --- Service control ---

// A control that is disabled while it has the window's focus would hand it to the next control
// in the tab order, where the user's next key (Space meant for the same button) acts on a control
// that the user never moved to. The window itself takes the focus instead, and gives it back
// when the control is enabled again while the user has not moved the focus meanwhile.
void CPresendoServerMonitorDlg::SetControlEnabled(QWidget* pControl, bool bEnabled) {
    if (!bEnabled && pControl->isEnabled() && focusWidget() == pControl) {
        setFocus(Qt::OtherFocusReason);
        m_pFocusParkedFrom = pControl;
    }
    pControl->setEnabled(bEnabled);
    if (bEnabled && m_pFocusParkedFrom == pControl) {
        m_pFocusParkedFrom = nullptr;
        if (focusWidget() == this || focusWidget() == nullptr) {
            pControl->setFocus(Qt::OtherFocusReason);
        }
    }
}

void CPresendoServerMonitorDlg::SetServiceState(uint32_t dwState) {
    m_dwServiceState = dwState;
    GetDlgItemAs<QLineEdit>(IDC_SERVICE_STATUS)->setText(StateText(dwState));
}

void CPresendoServerMonitorDlg::ApplyStoppedLook() {
    m_TrayIcon.SetTrayIcon(IDI_TRAY_STOPPED);
    m_btnStartStop->SetIcon(LoadIconResource(IDI_START));
    GetDlgItemAs<QLabel>(IDC_START_STOP_LABEL)->setText(QStringLiteral("Start"));
    SetControlEnabled(m_btnStartStop, true);
    SetControlEnabled(GetDlgItem(IDC_ENABLE_MONITOR), false);
}

void CPresendoServerMonitorDlg::ApplyRunningLook() {
    m_TrayIcon.SetTrayIcon(IDR_MAINFRAME);
    m_btnStartStop->SetIcon(LoadIconResource(IDI_STOP));
    GetDlgItemAs<QLabel>(IDC_START_STOP_LABEL)->setText(QStringLiteral("Stop"));
    SetControlEnabled(m_btnStartStop, true);
    SetControlEnabled(GetDlgItem(IDC_ENABLE_MONITOR), true);
}

void CPresendoServerMonitorDlg::ApplyNotInstalledLook() {
    SwitchMonitorOff();
    SetServiceState(kStateUnknown);
    m_TrayIcon.SetTrayIcon(IDI_TRAY_STOPPED);
    m_btnStartStop->SetIcon(LoadIconResource(IDI_START));
    GetDlgItemAs<QLabel>(IDC_START_STOP_LABEL)->setText(QStringLiteral("Start"));
    SetControlEnabled(m_btnStartStop, false);
    SetControlEnabled(GetDlgItem(IDC_ENABLE_MONITOR), false);
    SetControlEnabled(GetDlgItem(IDC_AUTO_START), false);
}

void CPresendoServerMonitorDlg::ReportServiceFailure(IServiceControl::Result result,
                                                     ServiceCall call) {
    switch (result) {
        case IServiceControl::Result::Ok:
            return;
        case IServiceControl::Result::ManagerOpenFailed:
            AddStatusMessage(IDS_SCM_OPEN_FAILED);
            return;
        case IServiceControl::Result::ServiceOpenFailed:
            AddStatusMessage(IDS_SERVICE_OPEN_FAILED);
            // A poll needs only the right to look; the other calls need the rights of a
            // service administrator.
            if (call != ServiceCall::Poll) {
                AddStatusMessage(IDS_NEED_ADMIN_RIGHTS);
            }
            return;
        case IServiceControl::Result::BufferFailed:
            AddStatusMessage(IDS_CONFIG_BUFFER_FAILED);
            return;
        case IServiceControl::Result::ConfigQueryFailed:
            AddStatusMessage(IDS_SERVICE_CONFIG_QUERY_FAILED);
            return;
        case IServiceControl::Result::StatusQueryFailed:
            AddStatusMessage(IDS_SERVICE_STATUS_QUERY_FAILED);
            return;
        case IServiceControl::Result::OperationFailed:
            switch (call) {
                case ServiceCall::Start:
                    AddStatusMessage(IDS_SERVICE_START_FAILED);
                    break;
                case ServiceCall::Stop:
                    AddStatusMessage(IDS_SERVICE_STOP_FAILED);
                    break;
                case ServiceCall::ChangeStartType:
                    AddStatusMessage(IDS_SERVICE_CONFIG_CHANGE_FAILED);
                    break;
                case ServiceCall::Poll:
                    break;
            }
            return;
    }
}

void CPresendoServerMonitorDlg::UpdateServiceStatus() {
    uint32_t dwStartType = 0, dwState = 0;
    const IServiceControl::Result result =
        m_pServiceControl->Query(g_strServiceName, dwStartType, dwState);
    if (result == IServiceControl::Result::StatusQueryFailed) {
        m_bAutoStart = dwStartType == IServiceControl::kAutoStart ? 1 : 0;
    }
    if (result == IServiceControl::Result::ServiceOpenFailed && m_bFirstPollDone) {
        // The service went away while the monitor runs (removed): it is shown as not installed,
        // with its line once, until a poll finds it again.
        if (!m_bServiceMissing) {
            m_bServiceMissing = true;
            ReportServiceFailure(result, ServiceCall::Poll);
            ApplyNotInstalledLook();
        }
        return;
    }
    if (result != IServiceControl::Result::Ok) {
        ReportServiceFailure(result, ServiceCall::Poll);
        return;
    }
    m_bAutoStart = dwStartType == IServiceControl::kAutoStart ? 1 : 0;

    // Only a change of state touches the icons, the label and the controls.
    const uint32_t dwShown = m_dwServiceState;
    m_dwServiceState = dwState;
    if (dwState == IServiceControl::kStopped && dwShown != dwState) {
        ApplyStoppedLook();
    } else if (dwState == IServiceControl::kRunning && dwShown != dwState) {
        ApplyRunningLook();
    }

    GetDlgItemAs<QCheckBox>(IDC_AUTO_START)->setChecked(m_bAutoStart != 0);
    GetDlgItemAs<QLineEdit>(IDC_SERVICE_STATUS)->setText(StateText(m_dwServiceState));

    if (!m_bFirstPollDone || m_bServiceMissing) {
        SetControlEnabled(GetDlgItem(IDC_AUTO_START), true);
    }
    m_bServiceMissing = false;
    m_bFirstPollDone = true;
}

void CPresendoServerMonitorDlg::OnStartStop() {
    if (m_dwServiceState == IServiceControl::kStopped) {
        StartService();
    } else if (m_dwServiceState == IServiceControl::kRunning) {
        StopService();
    }
}

void CPresendoServerMonitorDlg::StartService() {
    SetControlEnabled(m_btnStartStop, false);
    SetServiceState(IServiceControl::kStartPending);
    ReportServiceFailure(m_pServiceControl->Start(g_strServiceName), ServiceCall::Start);
}

void CPresendoServerMonitorDlg::StopService() {
    SwitchMonitorOff();
    SetControlEnabled(GetDlgItem(IDC_ENABLE_MONITOR), false);
    SetControlEnabled(m_btnStartStop, false);
    SetServiceState(IServiceControl::kStopPending);
    ReportServiceFailure(m_pServiceControl->Stop(g_strServiceName), ServiceCall::Stop);
}

void CPresendoServerMonitorDlg::OnAutoStart() {
    auto* pBox = GetDlgItemAs<QCheckBox>(IDC_AUTO_START);
    m_bAutoStart = pBox->isChecked() ? 1 : 0;
    const uint32_t dwStartType =
        m_bAutoStart ? IServiceControl::kAutoStart : IServiceControl::kDemandStart;
    const IServiceControl::Result result =
        m_pServiceControl->ChangeStartType(g_strServiceName, dwStartType);
    if (result == IServiceControl::Result::Ok) {
        return;
    }
    ReportServiceFailure(result, ServiceCall::ChangeStartType);
    m_bAutoStart = m_bAutoStart ? 0 : 1;
    pBox->setChecked(m_bAutoStart != 0);
}

void CPresendoServerMonitorDlg::DrainStatusLines() {
    AppendStatusLines(*m_lstStatus, TakeStatusLines(kMaxStatusLinesPerTick));
}

// --- Status-port reader and settings notice ---

void CPresendoServerMonitorDlg::SetServerPorts(int nStatusPort, int nCommandPort) {
    m_nStatusPort = nStatusPort;
    m_nCommandPort = nCommandPort;
}

void CPresendoServerMonitorDlg::OnEnableMonitor() {
    const bool bOn = GetDlgItemAs<QCheckBox>(IDC_ENABLE_MONITOR)->isChecked();
    if (bOn) {
        m_bMonitorOn = 1;
        // At most one reader: one that is still ending after its stop is waited for first, so
        // that resetting the event cannot make it miss that stop.
        if (m_monitorThread.joinable()) {
            g_hMonitorStop.Set();
            m_monitorThread.join();
        }
        g_hMonitorStop.Reset();
        try {
            m_monitorThread = std::thread(MonitorThread, m_nStatusPort);
        } catch (const std::system_error&) {
            // Not reported: the box stays checked, and timer 5 still switches it off.
        }
        m_timerMonitorOff.start();
    } else {
        m_bMonitorOn = 0;
        g_hMonitorStop.Set();
        m_timerMonitorOff.stop();
    }
}

void CPresendoServerMonitorDlg::SwitchMonitorOff() {
    if (m_bMonitorOn) {
        m_bMonitorOn = 0;
        GetDlgItemAs<QCheckBox>(IDC_ENABLE_MONITOR)->setChecked(false);
        OnEnableMonitor();
    }
}

void CPresendoServerMonitorDlg::EndMonitorThread() {
    if (m_monitorThread.joinable()) {
        g_hMonitorStop.Set();
        m_monitorThread.join();
    }
}

void CPresendoServerMonitorDlg::SendSettingsChanged() {
    if (m_dwServiceState != IServiceControl::kRunning) {
        return;
    }
    CPacket request;
    request.WriteInt(CMD_SETTINGS_CHANGED);
    request.SetLength(request.GetPosition());
    CPacket reply;
    PRSocket socket(kSocketTimeOutSeconds);
    if (!socket.ConnectToAddress("127.0.0.1", m_nCommandPort)) {
        AddStatusMessage(IDS_CONNECT_FAILED);
        return;
    }
    if (socket.SendPacket(request) == 0) {
        AddStatusMessage(IDS_SEND_FAILED);
        return;
    }
    if (socket.ReceivePacket(reply) == 0) {
        AddStatusMessage(IDS_RECEIVE_FAILED);
        return;
    }
    // A body shorter than the code itself echoes nothing.
    int32_t nEcho = 0;
    if (reply.GetLength() >= sizeof(int32_t)) {
        reply.ReadInt(nEcho);
    }
    if (nEcho != CMD_SETTINGS_CHANGED) {
        AddStatusMessage(IDS_ECHO_FAILED);
    }
}
