// The monitor's string table, icon resources and tray menu.
#include "monitor/MonitorResources.h"

#include <QAction>
#include <QFile>
#include <QMenu>

#include <mutex>

// The icons are compiled into the library by rcc under this name; a static library needs its
// resources registered once before the first lookup.
static void InitIconResources() {
    static std::once_flag once;
    // call_once keeps concurrent first callers from registering twice and makes the others wait
    // until the registration has finished.
    std::call_once(once, [] { Q_INIT_RESOURCE(monitor_icons); });
}

namespace {

struct StringEntry {
    unsigned nId;
    const char* pszText;
};

// Searched linearly by LoadResString. An id that is not listed gives an empty string, which
// AddStatusLine then drops.
constexpr StringEntry kStringTable[] = {
    {IDS_SCM_OPEN_FAILED, "Failed to open the Windows Service Control Manager"},
    {IDS_SERVICE_OPEN_FAILED, "Failed to open the Presendo Server service"},
    {IDS_SERVICE_STOP_FAILED, "Failed to stop the Presendo Server service"},
    {IDS_SERVICE_START_FAILED, "Failed to start the Presendo Server service"},
    {IDS_SERVICE_CONFIG_CHANGE_FAILED, "Failed to change the Presendo Server service startup"},
    {IDS_NEED_ADMIN_RIGHTS, "Ensure program running with Administrator rights."},
    {IDS_SERVICE_CONFIG_QUERY_FAILED, "Failed to get Presendo Server service configuration"},
    {IDS_SERVICE_STATUS_QUERY_FAILED, "Failed to get Presendo Server service status"},
    {IDS_CONFIG_BUFFER_FAILED, "Failed to allocate service configuration buffer"},
    {IDS_CONNECT_FAILED, "Unable to connect to Presendo Server"},
    {IDS_SEND_FAILED, "Unable to send data to Presendo Server"},
    {IDS_RECEIVE_FAILED, "Unable to receive data from Presendo Server"},
    {IDS_ECHO_FAILED, "Command echo failed from Presendo Server"},
};

// Sizes that the icon generator paints for each icon (see icons/MakeIcons.cpp).
struct IconEntry {
    int nId;
    std::initializer_list<int> sizes;
};

// Each listed size is looked up as a resource file. A size whose file is absent is skipped, so the
// icon simply lacks that size.
const IconEntry kIcons[] = {
    {IDR_MAINFRAME, {16, 22, 24, 32, 48, 64, 128, 256}},
    {IDI_TRAY_STOPPED, {16, 22, 24, 32, 48, 64, 128, 256}},
    {IDI_START, {16, 20, 24, 32, 48}},
    {IDI_STOP, {16, 20, 24, 32, 48}},
};

// Menu resource 130: one pop-up; id 0 marks a separator.
struct MenuItem {
    unsigned nId;
    const char* pszText;
};

// The array order is the menu order. Entries with id 0 become separators, and their null text is
// never read.
constexpr MenuItem kTrayMenu[] = {
    {ID_TRAY_OPEN, "Open Service Monitor"},
    {0, nullptr},
    {ID_TRAY_START, "Start Service"},
    {ID_TRAY_STOP, "Stop Service"},
    {0, nullptr},
    {ID_TRAY_ABOUT, "About..."},
    {0, nullptr},
    {ID_APP_EXIT, "Exit"},
};

}  // namespace

QString LoadResString(unsigned nId) {
    for (const StringEntry& entry : kStringTable) {
        if (entry.nId == nId) {
            // The table's texts are single-byte, so they are read as Latin-1.
            return QString::fromLatin1(entry.pszText);
        }
    }
    return {};
}

QIcon LoadIconResource(int nId) {
    InitIconResources();
    for (const IconEntry& entry : kIcons) {
        if (entry.nId != nId) {
            continue;
        }
        QIcon icon;
        for (int size : entry.sizes) {
            // For example, id 130 at size 20 gives ":/icons/130-20.png".
            const QString path = QStringLiteral(":/icons/%1-%2.png").arg(nId).arg(size);
            if (QFile::exists(path)) {
                icon.addFile(path, QSize(size, size));
            }
        }
        // A listed id with no files found also yields a null icon.
        return icon;
    }
    return {};
}

QMenu* LoadMenuResource(int nId, QWidget* pParent) {
    // Only the tray menu is built; any other menu id returns null.
    if (nId != IDR_TRAYMENU) {
        return nullptr;
    }
    // With a non-null parent, Qt also deletes the menu when the parent is destroyed.
    auto* pMenu = new QMenu(pParent);
    for (const MenuItem& item : kTrayMenu) {
        if (item.nId == 0) {
            pMenu->addSeparator();
            continue;
        }
        QAction* pAction = pMenu->addAction(QString::fromLatin1(item.pszText));
        // GetMenuCommandId reads this value back with toUInt.
        pAction->setData(item.nId);
    }
    return pMenu;
}

unsigned GetMenuCommandId(const QAction* pAction) {
    // Separators from addSeparator carry no data, so they are rejected here first.
    if (pAction == nullptr || pAction->isSeparator()) {
        return 0;
    }
    bool ok = false;
    const unsigned nId = pAction->data().toUInt(&ok);
    // Data that does not convert to unsigned also gives 0. Every real command id in the menu is
    // nonzero, so 0 never collides with one.
    return ok ? nId : 0;
}
