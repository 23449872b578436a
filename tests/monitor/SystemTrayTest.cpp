// The tray icon: its tip, its icons, and how its mouse events become the menu and commands.
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include "MonitorTestSuites.h"
#include "monitor/CSystemTray.h"
#include "monitor/MonitorResources.h"

namespace {

// Makes the tray's icon for target as the monitor does: tip "tip", the stopped icon, the tray
// menu; true when it was made.
bool CreateOn(CSystemTray& tray, QWidget& target) {
    // The icon id IDR_TRAYMENU is also the menu id, so HandleTrayNotification calls made with that
    // id find the menu. The helper returns what CreateTrayIcon returns.
    return tray.CreateTrayIcon(&target, WM_TRAYNOTIFY, QStringLiteral("tip"),
                               LoadIconResource(IDI_TRAY_STOPPED), IDR_TRAYMENU);
}

}  // namespace

// Each slot makes its own tray and target window; cleanup runs after each one.
class SystemTrayTest : public QObject {
    Q_OBJECT

private slots:
    // A menu opened by one test could stay up as the active popup and take the next test's input,
    // so any popup left open is closed here.
    void cleanup() {
        if (QWidget* pPopup = QApplication::activePopupWidget()) {
            pPopup->close();
        }
    }

    void tipIsCutToWholeCharactersOf127Bytes_data() {
        QTest::addColumn<QString>("tip");
        QTest::addColumn<QString>("kept");
        QTest::newRow("short") << "Presendo Service Monitor"
                               << "Presendo Service Monitor";
        // All 200 characters are one byte each, so exactly the first 127 are kept.
        QTest::newRow("200 bytes") << QString(200, 'x') << QString(127, 'x');
        QTest::newRow("exactly 127") << QString(127, 'y') << QString(127, 'y');
        // Two-byte characters: 63 fit (126 bytes), the 64th would need bytes 127 and 128.
        QTest::newRow("two-byte characters")
            << QString(100, QChar(0xE9)) << QString(63, QChar(0xE9));
        // The 126 one-byte letters fill bytes 1 to 126. The accented letter would need bytes 127
        // and 128, so it is dropped and one byte goes unused.
        QTest::newRow("one byte then two-byte")
            << QString(126, 'a') + QString(QChar(0xE9)) << QString(126, 'a');
    }
    // The cut is checked on its own through CutTip, then again after creation, both in the tray's
    // stored text and in the tooltip of the QSystemTrayIcon.
    void tipIsCutToWholeCharactersOf127Bytes() {
        QFETCH(QString, tip);
        QFETCH(QString, kept);
        QCOMPARE(CSystemTray::CutTip(tip), kept);
        CSystemTray tray;
        QWidget target;
        QVERIFY(tray.CreateTrayIcon(&target, WM_TRAYNOTIFY, tip, LoadIconResource(IDI_TRAY_STOPPED),
                                    IDR_TRAYMENU));
        QCOMPARE(tray.GetTooltipText(), kept);
        QCOMPARE(tray.GetSystemTrayIcon()->toolTip(), kept);
    }

    // A StatusNotifierItem host reports the icon's click as one activation and never a double
    // click: there that activation is the double click; in a tray of icon windows a single
    // click stays a single click.
    void singleActivationCountsAsDoubleClickOnlyOnAStatusNotifierHost_data() {
        QTest::addColumn<int>("host");
        QTest::addColumn<unsigned>("message");
        QTest::newRow("StatusNotifierItem host") << 1 << unsigned(WM_LBUTTONDBLCLK);
        QTest::newRow("icon windows") << 0 << unsigned(WM_LBUTTONUP);
    }
    // The host kind is forced only while the tray is created and set back to -1 before the click.
    // The expected message shows that the choice made at creation is the one that counts.
    void singleActivationCountsAsDoubleClickOnlyOnAStatusNotifierHost() {
        QFETCH(int, host);
        CSystemTray::SetStatusNotifierHostForTest(host);
        CSystemTray tray;
        QWidget target;
        QVERIFY(CreateOn(tray, target));
        CSystemTray::SetStatusNotifierHostForTest(-1);
        QSignalSpy notified(&tray, &CSystemTray::TrayNotify);
        // Emitting activated stands in for a click; TrayNotify carries the icon id first and the
        // mouse message second.
        emit tray.GetSystemTrayIcon()->activated(QSystemTrayIcon::Trigger);
        QCOMPARE(notified.count(), 1);
        QCOMPARE(notified.at(0).at(0).toUInt(), unsigned(IDR_TRAYMENU));
        QTEST(notified.at(0).at(1).toUInt(), "message");
    }

    void iconsChangeByResource() {
        CSystemTray tray;
        QWidget target;
        QVERIFY(!tray.SetTrayIcon(IDR_MAINFRAME));  // nothing created yet
        CreateOn(tray, target);
        QVERIFY(!tray.IsHidden());
        QVERIFY(tray.SetTrayIcon(IDR_MAINFRAME));
        QCOMPARE(tray.GetIcon().pixmap(16).toImage(),
                 LoadIconResource(IDR_MAINFRAME).pixmap(16).toImage());
        const qint64 before = tray.GetIcon().cacheKey();
        // The id 4711 finds no icon, so SetTrayIcon fails and the icon stays the same one, with an
        // unchanged cacheKey.
        QVERIFY(!tray.SetTrayIcon(4711));
        QCOMPARE(tray.GetIcon().cacheKey(), before);
        // Removing the icon hides it; the tray still holds the QSystemTrayIcon.
        QVERIFY(tray.RemoveTrayIcon());
        QVERIFY(tray.IsRemoved());
        QVERIFY(!tray.GetSystemTrayIcon()->isVisible());
    }

    void rightClickShowsTheMenuWithItsFirstItemAsDefault() {
        CSystemTray tray;
        QWidget target;
        CreateOn(tray, target);
        QSignalSpy prepared(&tray, &CSystemTray::InitMenuPopup);
        // A right button release returns 1, announces the menu once through InitMenuPopup and then
        // shows it.
        QCOMPARE(tray.HandleTrayNotification(IDR_TRAYMENU, WM_RBUTTONUP), 1L);
        QCOMPARE(prepared.count(), 1);
        QMenu* pMenu = tray.GetOpenMenu();
        QVERIFY(pMenu != nullptr);
        QTRY_VERIFY(pMenu->isVisible());
        QStringList texts;
        for (QAction* pAction : pMenu->actions()) {
            texts << (pAction->isSeparator() ? QStringLiteral("-") : pAction->text());
        }
        QCOMPARE(texts, QStringList({"Open Service Monitor", "-", "Start Service", "Stop Service",
                                     "-", "About...", "-", "Exit"}));
        QCOMPARE(pMenu->defaultAction(), pMenu->actions().first());

        // Choosing an item sends its command once the menu has closed.
        QSignalSpy commands(&tray, &CSystemTray::MenuCommand);
        // Index 5 counts the separators, so it is "About...". The command is sent only after the
        // menu closes, so QTRY waits for it.
        pMenu->actions().at(5)->trigger();
        pMenu->close();
        QTRY_COMPARE(commands.count(), 1);
        QCOMPARE(commands.at(0).at(0).toUInt(), ID_TRAY_ABOUT);
    }

    void doubleClickPostsTheDefaultCommand() {
        CSystemTray tray;
        QWidget target;
        CreateOn(tray, target);
        QSignalSpy commands(&tray, &CSystemTray::MenuCommand);
        // The command is not emitted during the call, only later from the event loop; it is the
        // first item, the menu's default.
        QCOMPARE(tray.HandleTrayNotification(IDR_TRAYMENU, WM_LBUTTONDBLCLK), 1L);
        QCOMPARE(commands.count(), 0);  // posted, not sent
        QTRY_COMPARE(commands.count(), 1);
        QCOMPARE(commands.at(0).at(0).toUInt(), ID_TRAY_OPEN);
    }

    void otherEventsAndOtherIcons() {
        CSystemTray tray;
        QWidget target;
        CreateOn(tray, target);
        // A left button release is accepted with 1 but opens no menu. A message for an id the tray
        // does not own is refused with 0.
        QCOMPARE(tray.HandleTrayNotification(IDR_TRAYMENU, WM_LBUTTONUP), 1L);
        QCOMPARE(tray.HandleTrayNotification(IDR_TRAYMENU + 1, WM_RBUTTONUP), 0L);
        QVERIFY(tray.GetOpenMenu() == nullptr);

        // No window to receive the commands: nothing is shown or posted.
        CSystemTray orphan;
        orphan.CreateTrayIcon(nullptr, WM_TRAYNOTIFY, QStringLiteral("tip"),
                              LoadIconResource(IDI_TRAY_STOPPED), IDR_TRAYMENU);
        QCOMPARE(orphan.HandleTrayNotification(IDR_TRAYMENU, WM_RBUTTONUP), 0L);
        QCOMPARE(orphan.HandleTrayNotification(IDR_TRAYMENU, WM_LBUTTONDBLCLK), 0L);
        QVERIFY(orphan.GetOpenMenu() == nullptr);

        // An icon whose id names no menu shows none.
        CSystemTray nomenu;
        nomenu.CreateTrayIcon(&target, WM_TRAYNOTIFY, QStringLiteral("tip"),
                              LoadIconResource(IDI_TRAY_STOPPED), 77);
        // Id 77 names no menu resource, so a right click returns 0 and shows nothing.
        QCOMPARE(nomenu.HandleTrayNotification(77, WM_RBUTTONUP), 0L);
    }

    void hideAndShowFromTray() {
        QWidget window;
        window.show();
        HideToTray(&window, false);
        QVERIFY(!window.isVisible());
        window.setWindowState(Qt::WindowMinimized);
        // The window is minimized before ShowFromTray, so the check shows that ShowFromTray both
        // makes it visible and clears the minimized state.
        ShowFromTray(&window, false);
        QVERIFY(window.isVisible());
        QVERIFY(!(window.windowState() & Qt::WindowMinimized));
        QVERIFY(!IsWindowAnimationOn());
    }
};

// qExec runs every private slot of the suite with the given command line and returns its result as
// the exit status.
int RunSystemTrayTests(int argc, char** argv) {
    SystemTrayTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "SystemTrayTest.moc"
