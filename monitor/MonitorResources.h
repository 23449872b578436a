// Resource identifiers of the monitor and the loaders for its resources: string table, icons and
// the tray menu. The numbers are the program's resource ids; tests and the two menus use them.
#pragma once

#include <QIcon>
#include <QString>

class QMenu;
class QWidget;

// Dialog templates.
constexpr int IDD_SERVERMONITOR_DIALOG = 102;
constexpr int IDD_ABOUTBOX = 135;

// Icons and the tray menu (icon and menu ids are separate number spaces).
constexpr int IDR_MAINFRAME = 128;     // application icon; tray icon while the service runs
constexpr int IDI_START = 130;         // start/stop button face while the service is stopped
constexpr int IDI_STOP = 131;          // start/stop button face while the service runs
constexpr int IDI_TRAY_STOPPED = 139;  // tray icon at start and while the service is stopped
constexpr int IDR_TRAYMENU = 130;      // tray menu; also the tray icon's id

// Controls of the main dialog.
constexpr int IDC_ENABLE_LOGGING = 138;
constexpr int IDC_REMOVE_LOGS = 139;
constexpr int IDC_REMOVE_LOGS_DAYS = 140;
constexpr int IDC_REMOVE_LOGS_SPIN = 141;
constexpr int IDC_ENABLE_HISTORY = 142;
constexpr int IDC_HISTORY_SPIN = 143;
constexpr int IDC_HISTORY_DAYS = 144;
constexpr int IDC_ENABLE_MONITOR = 1001;
constexpr int IDC_START_STOP_LABEL = 1003;
constexpr int IDC_SERVICE_STATUS = 1004;
constexpr int IDC_START_STOP = 1005;
constexpr int IDC_AUTO_START = 1008;
constexpr int IDC_STATUS_LIST = 1010;
constexpr int IDC_REMOVE_LOGS_DAYS_LABEL = 1015;
constexpr int IDC_SERVER_LOGGING_GROUP = 1016;
constexpr int IDC_SERVICE_MONITOR_GROUP = 1017;
constexpr int IDC_SERVICE_CONTROL_GROUP = 1018;
constexpr int IDC_FRAME = 1019;
constexpr int IDC_HISTORY_GROUP = 1020;
constexpr int IDC_HISTORY_DAYS_LABEL = 1021;
constexpr int IDC_HISTORY_LABEL = 1022;
constexpr int IDC_SAVE_SETTINGS = 1023;
constexpr int IDC_CLEAR_STATUS = 1043;

// Controls of the about box.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDC_ABOUT_VERSION = 1005;
constexpr int IDC_ABOUT_TITLE = 1007;
constexpr int IDC_ABOUT_LEGAL_NOTICE = 1012;

// Commands of the tray menu, the window menu and the framework.
constexpr unsigned IDM_SYS_START = 15;
constexpr unsigned IDM_SYS_STOP = 16;
constexpr unsigned IDM_SYS_ABOUT = 18;
constexpr unsigned IDM_SYS_EXIT = 19;
constexpr unsigned ID_TRAY_ABOUT = 32771;
constexpr unsigned ID_TRAY_START = 32772;
constexpr unsigned ID_TRAY_STOP = 32773;
constexpr unsigned ID_TRAY_OPEN = 32774;
constexpr unsigned ID_APP_EXIT = 0xE141;
constexpr unsigned ID_HELP = 0xE146;
constexpr unsigned SC_CLOSE = 0xF060;  // the window's close command (close box, Alt+F4)

// Timers of the main dialog.
constexpr int ID_TIMER_STATUS_QUEUE = 3;
constexpr int ID_TIMER_SERVICE_POLL = 4;
constexpr int ID_TIMER_MONITOR_OFF = 5;

// The tray icon's callback message and the mouse messages it carries.
constexpr unsigned WM_TRAYNOTIFY = 0x800A;
constexpr unsigned WM_LBUTTONUP = 0x0202;
constexpr unsigned WM_LBUTTONDBLCLK = 0x0203;
constexpr unsigned WM_RBUTTONUP = 0x0205;
constexpr unsigned WM_MBUTTONUP = 0x0208;

// String table.
constexpr unsigned IDS_SCM_OPEN_FAILED = 103;
constexpr unsigned IDS_SERVICE_OPEN_FAILED = 104;
constexpr unsigned IDS_SERVICE_STOP_FAILED = 105;
constexpr unsigned IDS_SERVICE_START_FAILED = 106;
constexpr unsigned IDS_SERVICE_CONFIG_CHANGE_FAILED = 107;
constexpr unsigned IDS_NEED_ADMIN_RIGHTS = 108;
constexpr unsigned IDS_SERVICE_CONFIG_QUERY_FAILED = 109;
constexpr unsigned IDS_SERVICE_STATUS_QUERY_FAILED = 110;
constexpr unsigned IDS_CONFIG_BUFFER_FAILED = 111;
constexpr unsigned IDS_CONNECT_FAILED = 112;
constexpr unsigned IDS_SEND_FAILED = 113;
constexpr unsigned IDS_RECEIVE_FAILED = 114;
constexpr unsigned IDS_ECHO_FAILED = 117;

// The text of a string-table entry; empty for an id without one. Safe on any thread.
QString LoadResString(unsigned nId);

// The icon resource of the given id (every size the program carries); a null icon for an
// unknown id.
QIcon LoadIconResource(int nId);

// A new menu built from the menu resource of the given id: the items of its first pop-up, each
// action carrying its command id as data (separators carry none). Null for an unknown id. The
// caller owns the menu.
QMenu* LoadMenuResource(int nId, QWidget* pParent);

// The command id that LoadMenuResource stored in an action; 0 for a separator or foreign action.
class QAction;
unsigned GetMenuCommandId(const QAction* pAction);
