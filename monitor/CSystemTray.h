// The notification-area icon: an icon with a tip that reports its mouse events to the window
// that created it, shows the tray menu on a right click, and turns a double click into the
// menu's default command. Beside it, the two functions that hide a window into the tray and
// bring it back.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>

class QWidget;

class CSystemTray : public QObject {
    Q_OBJECT

public:
    // Longest tip in bytes, its terminating zero included: longer tips are cut.
    static constexpr int kMaxTipLength = 128;

    CSystemTray();
    // Removes the icon from the notification area.
    ~CSystemTray() override;

    // Creates the icon. pParent receives the notifications and the menu commands (none: no
    // menu and no commands); uCallbackMessage is the message number the notifications carry;
    // uID is the icon id and also the id of the menu resource that the right click shows.
    // The tip is cut to its first kMaxTipLength - 1 bytes of UTF-8 (a character that does not
    // fit whole is dropped). A balloon, when given, is shown once. The icon stays the caller's
    // and is not the current icon of SetTrayIcon. Returns false when the icon could not be
    // added (and so it is not shown).
    bool CreateTrayIcon(QWidget* pParent, unsigned uCallbackMessage, const QString& strTip,
                        const QIcon& icon, unsigned uID, bool bHidden = false,
                        const QString& strBalloonText = QString(),
                        const QString& strBalloonTitle = QString(), int nBalloonTimeoutSec = 10);

    // Changes the icon (shown at once when the icon is shown; only recorded otherwise).
    bool SetTrayIcon(const QIcon& icon);
    // The same with an icon resource; false when there is no such icon (nothing changes).
    bool SetTrayIcon(int nResourceId);
    // Takes the icon out of the notification area; true when it is out.
    bool RemoveTrayIcon();

    // The window that gets the notifications and commands; nullptr when there is none.
    QWidget* GetNotifyTarget() const;

    // One mouse event of icon wParam (lParam: WM_RBUTTONUP, WM_LBUTTONDBLCLK, ...): a right
    // button release shows the menu with its first item as the default and returns 1; a double
    // click posts the default item's command and returns 1; other events return 1. An event of
    // another icon id, no target or a missing menu return 0.
    virtual long HandleTrayNotification(unsigned wParam, unsigned lParam);
    // Called just before the menu is shown; does nothing here.
    virtual void PrepareTrayMenu(QMenu* pMenu);

    QString GetTooltipText() const { return m_strTip; }
    unsigned GetCallbackMessage() const { return m_uCallbackMessage; }
    bool IsHidden() const { return m_bHidden; }
    bool IsRemoved() const { return m_bRemoved; }
    QIcon GetIcon() const;
    // The menu of the last right click while it is open, else nullptr.
    QMenu* GetOpenMenu() const { return m_pMenu; }
    QSystemTrayIcon* GetSystemTrayIcon() { return m_pIcon.get(); }

    // The tip as the icon keeps it: at most kMaxTipLength - 1 bytes of UTF-8, whole characters.
    static QString CutTip(const QString& strTip);

    // Whether the desktop has a tray host now. Without one the icon cannot be seen (it docks by
    // itself once a host appears), so a window hidden into the tray could not be reached.
    static bool IsTrayAvailable();
    // Test-only: 1 or 0 fixes what IsTrayAvailable answers; -1 leaves it to the desktop again.
    static void SetTrayAvailableForTest(int nAvailable);
    // Whether the desktop's tray is a StatusNotifierItem host (KDE Plasma, GNOME with its
    // AppIndicator extension), which the icon then lives in: its click comes as one activation.
    static bool IsStatusNotifierHost();
    // Test-only: 1 or 0 fixes what IsStatusNotifierHost answers; -1 leaves it to the desktop.
    static void SetStatusNotifierHostForTest(int nHost);

signals:
    // A mouse event of the icon, for the target window: icon id and mouse message.
    void TrayNotify(unsigned nId, unsigned nMouseMessage);
    // A command chosen in the menu (or a double click's default command).
    void MenuCommand(unsigned nCommandId);
    // The menu is about to be shown; the target updates its items' states and texts.
    void InitMenuPopup(QMenu* pMenu);

private:
    void OnActivated(QSystemTrayIcon::ActivationReason reason);

    std::unique_ptr<QSystemTrayIcon> m_pIcon;
    QPointer<QWidget> m_pTarget;
    QPointer<QMenu> m_pMenu;
    QString m_strTip;
    unsigned m_uID = 0;
    unsigned m_uCallbackMessage = 0;
    int m_nDefaultMenuItem = 0;  // by position: the first item
    bool m_bHidden = true;
    bool m_bRemoved = true;
    // The icon was created on a StatusNotifierItem host.
    bool m_bStatusNotifierHost = false;
};

// Window animation of the desktop when a window hides or shows; the X11 desktops we run on give
// a program no such facility, so this is false and the window simply hides and shows.
bool IsWindowAnimationOn();
// Hides the window into the tray.
void HideToTray(QWidget* pWindow, bool bForce);
// Shows the window from the tray, restored from a minimised state, on top and active.
void ShowFromTray(QWidget* pWindow, bool bForce);
