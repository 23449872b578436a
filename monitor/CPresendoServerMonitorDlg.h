// The monitor's one window (template 102): the status list on the left; service control, the
// service monitor switch and the server's settings page on the right. It hides into the tray
// when closed, polls the service every 5 seconds once a first poll succeeded, and moves queued
// status lines into the list every 750 ms.
#pragma once

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <thread>

#include "core/CServerSettings.h"
#include "monitor/CAboutDlg.h"
#include "monitor/CAnchorLayout.h"
#include "monitor/CServiceControl.h"
#include "monitor/CSystemTray.h"
#include "monitor/CTemplateDialog.h"

class CHorzListBox;
class CMonitorTestDump;
class CReadOnlyEdit;
class CSpinButtonCtrl;
class CXPIconButton;
class QAction;
class QCheckBox;
class QMenu;

class CPresendoServerMonitorDlg : public CTemplateDialog {
    Q_OBJECT

public:
    // The lines after which the 750 ms tick empties the status list; a tick adds at most
    // kMaxStatusLinesPerTick after that, so the list never holds many more.
    static constexpr int kMaxStatusLines = 2000;
    static constexpr int kStatusQueuePeriodMs = 750;
    static constexpr int kServicePollPeriodMs = 5000;
    static constexpr int kMonitorOffPeriodMs = 300000;

    // pServiceControl: how the dialog reaches the service manager (the machine's by default).
    explicit CPresendoServerMonitorDlg(
        QWidget* pParent = nullptr,
        std::unique_ptr<IServiceControl> pServiceControl = CreateServiceControl());
    // Saves the window placement, stops the status-port reader, removes the tray icon.
    ~CPresendoServerMonitorDlg() override;

    // Window menu (the dialog's context menu) and close box.
    void OnSysCommand(unsigned nID);
    // Menu commands of the tray menu.
    void OnCommand(unsigned nID);
    void OnTimer(int nIDEvent);
    // Runs the update handlers of a menu about to open (tray menu or window menu).
    void OnInitMenuPopup(QMenu* pPopupMenu, bool bSysMenu);
    long OnTrayNotify(unsigned wParam, unsigned lParam);

    void OnAutoStart();
    void OnEnableMonitor();
    void OnStartStop();
    void OnClearStatus();
    void OnEnableLogging();
    void OnRemoveLogs();
    void OnEnableHistory();
    void OnSaveSettings();
    void OnDaysChanged();
    void OnAbout();
    void OnToggleWindow();
    void OnUpdateStartService(QAction* pItem);
    void OnUpdateStopService(QAction* pItem);
    void OnUpdateToggleWindow(QAction* pItem);

    // Service control and the status list.
    void UpdateServiceStatus();
    void StartService();
    void StopService();
    // Moves up to kMaxStatusLinesPerTick queued lines into the status list in one batch
    // (StatusLineDrain.h); the rest wait for the next ticks.
    void DrainStatusLines();
    // Tells a running server that the settings changed.
    void SendSettingsChanged();

    // Another start of the program asks this one to come forward: the window is restored and
    // shown, and the about box, when it is open, is brought to the front instead of it.
    void ActivateFromAnotherStart();
    // Stops the status-port reader, when one runs, and waits until it has ended.
    void EndMonitorThread();

    // The window menu as the dialog's context menu offers it (a new menu; the caller owns it).
    QMenu* CreateWindowMenu();
    // The about box while it is shown, else nullptr.
    CAboutDlg* GetAboutBox() const { return m_pAboutBox; }
    CSystemTray& GetTrayIcon() { return m_TrayIcon; }
    const CServerSettings& GetSettings() const { return m_Settings; }
    // The service state last shown (a state number of IServiceControl, kStateUnknown before the
    // first poll and while the service cannot be opened), and its text.
    uint32_t GetServiceStateNumber() const { return m_dwServiceState; }
    QString GetServiceState() const { return StateText(m_dwServiceState); }
    // The text a state number is shown with: "Stopped", "Starting...", ..., "Unknown" for any
    // number that is no service state. The one place where a state becomes text.
    static QString StateText(uint32_t dwState);
    static constexpr uint32_t kStateUnknown = 0;
    bool IsFirstPollDone() const { return m_bFirstPollDone; }
    bool IsMonitorOn() const { return m_bMonitorOn; }
    // Where the window placement is kept (an INI file per user).
    static QString GetPlacementFile();

    // The status and command ports the reader and the settings notice talk to.
    void SetServerPorts(int nStatusPort, int nCommandPort);
    // Timer 5, which switches the service monitor off; tests drive it.
    QTimer& GetMonitorOffTimer() { return m_timerMonitorOff; }

protected:
    bool OnInitDialog() override;
    void DoDataExchange(bool bSaveAndValidate) override;
    // Enter never ends the dialog.
    void accept() override;
    void closeEvent(QCloseEvent* pEvent) override;
    void resizeEvent(QResizeEvent* pEvent) override;
    void moveEvent(QMoveEvent* pEvent) override;
    // Notes whether the window is maximised while it is shown.
    void changeEvent(QEvent* pEvent) override;
    // Showing the window again puts it back at its placement.
    void setVisible(bool bVisible) override;
    void contextMenuEvent(QContextMenuEvent* pEvent) override;

private:
    // Which service-control call failed, for its status-list lines.
    enum class ServiceCall { Poll, Start, Stop, ChangeStartType };

    // Enables or disables a control of the dialog; a control disabled while it has the focus
    // leaves the focus with the window itself (no other control), and takes it back when it is
    // enabled again before the user moved it.
    void SetControlEnabled(QWidget* pControl, bool bEnabled);
    // Shown and not minimised.
    bool IsShownInView() const;
    // Records the state and shows its text in the state edit.
    void SetServiceState(uint32_t dwState);
    // When the service monitor is on: unchecks its box and switches it off as a click would
    // (the reader told to stop, timer 5 stopped).
    void SwitchMonitorOff();
    void ApplyStoppedLook();
    void ApplyRunningLook();
    // The look of a service that cannot be opened: state "Unknown", service control and the
    // service monitor switched off and disabled, the stopped icons.
    void ApplyNotInstalledLook();
    // The status-list lines of a failed service-control call (none for Ok).
    void ReportServiceFailure(IServiceControl::Result result, ServiceCall call);
    void RestorePlacement();
    // The rectangle moved and narrowed, when it must be, into the screen's available area.
    QRect KeptOnScreen(QRect rc) const;
    // Writes the normal rectangle and whether the window is maximised; at the dialog's end and
    // when the desktop session asks the program to save its state.
    void SavePlacement();
    void ConnectControls();

    QIcon m_hIcon;
    uint32_t m_dwServiceState = kStateUnknown;
    // A poll after the first found the service gone; its line has been shown.
    bool m_bServiceMissing = false;
    int32_t m_bAutoStart = 0;
    int32_t m_bMonitorOn = 0;
    bool m_bFirstPollDone = false;
    CHorzListBox* m_lstStatus = nullptr;
    CXPIconButton* m_btnStartStop = nullptr;
    int32_t m_bLogging = 0;
    int32_t m_bRemoveLogs = 0;
    int32_t m_nRemoveLogsDays = 0;
    QCheckBox* m_chkRemoveLogs = nullptr;
    int32_t m_bStatusHistory = 0;
    int32_t m_nStatusHistoryDays = 0;
    bool m_bInitialised = false;
    CSpinButtonCtrl* m_spinRemoveLogsDays = nullptr;
    CSpinButtonCtrl* m_spinStatusHistoryDays = nullptr;
    CReadOnlyEdit* m_editRemoveLogsDays = nullptr;
    CReadOnlyEdit* m_editStatusHistoryDays = nullptr;
    CServerSettings m_Settings;
    CSystemTray m_TrayIcon;

    std::unique_ptr<IServiceControl> m_pServiceControl;
    CAnchorLayout m_layout;
    QTimer m_timerStatusQueue;
    QTimer m_timerServicePoll;
    QTimer m_timerMonitorOff;
    QPointer<CAboutDlg> m_pAboutBox;
    // The control that had the focus when it was disabled, while the window holds it for it.
    QPointer<QWidget> m_pFocusParkedFrom;
    std::thread m_monitorThread;
    int m_nStatusPort;
    int m_nCommandPort;
    bool m_bPlacementRestored = false;
    // Where the window is while it is shown (client rectangle). A window manager moves a hidden
    // window's rectangle to where its frame was, so geometry() cannot be asked once it is hidden.
    QRect m_rcPlacement;
    // The normal rectangle noted before m_rcPlacement.
    QRect m_rcPlacementBefore;
    // The window was maximised when it was last shown (it stays so while it is hidden).
    bool m_bMaximised = false;
    // Records the placement while the window is shown.
    void NotePlacement();
    // Test-only: on when PRESENDO_MONITOR_TEST_DUMP is set (MonitorTestDump.h).
    std::unique_ptr<CMonitorTestDump> m_pTestDump;
};
