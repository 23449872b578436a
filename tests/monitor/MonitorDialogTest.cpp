// The main dialog's logic on the offscreen platform: its state after initialisation, the
// settings page's enabling rules and save, the timers, the menus, how it ends and hides, its
// placement, and its service control and settings notice against fakes.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "DialogUnderTest.h"
#include "MonitorTestSuites.h"
#include "core/CPacket.h"
#include "core/CServerSettings.h"
#include "core/PRSocket.h"
#include "core/WireFormat.h"
#include "monitor/CHorzListBox.h"
#include "monitor/CPresendoServerMonitorDlg.h"
#include "monitor/CReadOnlyEdit.h"
#include "monitor/CSpinButtonCtrl.h"
#include "monitor/CXPIconButton.h"
#include "monitor/MonitorGlobals.h"
#include "monitor/MonitorMessageBox.h"
#include "monitor/MonitorResources.h"
#include "monitor/StatusLineDrain.h"
#include "platform/ProgramInfo.h"
#include "support/FakeServiceControl.h"
#include "support/JoinOnceDone.h"

namespace {

// The store's values live as a text file under the system dir; init removes the whole registry
// folder before each test, so every test opens over a fresh store with its defaults.
QString ValuesFile() {
    return QString::fromStdString(GetSystemDir()) +
           QStringLiteral("/registry/HKEY_LOCAL_MACHINE/Software/Veltrano/Presendo Server/values");
}

// The 32-bit value the store holds for a name, or -999 when it holds none.
long long StoredDword(const QString& name) {
    // A store file that is missing or cannot be opened reads as -999, the same as a name it does
    // not hold, so a check for a stored value fails in either case.
    QFile file(ValuesFile());
    if (!file.open(QIODevice::ReadOnly)) {
        return -999;
    }
    // Matches only a line of the form "Name"=dword:hex, with the name in quotes, so a name that is
    // a prefix of another (Remove Logs and Remove Logs Days) does not match the longer one.
    const QByteArray prefix = ("\"" + name + "\"=dword:").toLatin1();
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(prefix)) {
            bool ok = false;
            // The text after the prefix is parsed as hexadecimal and then cast to a signed 32-bit
            // value, so a stored ffffffb reads back as -5; -998 marks a line whose value is not
            // hex.
            const uint value = line.mid(prefix.size()).trimmed().toUInt(&ok, 16);
            return ok ? static_cast<long long>(static_cast<int32_t>(value)) : -998;
        }
    }
    return -999;
}

// Writes the five settings through the program's own settings class before the dialog opens,
// because the dialog reads the store only when it starts. A failed save is recorded against the
// calling test, which still runs on.
void StoreSettings(int logging, int removeLogs, int removeDays, int history, int historyDays) {
    CServerSettings settings;
    settings.m_bLogging = logging;
    settings.m_bRemoveLogs = removeLogs;
    settings.m_nRemoveLogsDays = removeDays;
    settings.m_bStatusHistory = history;
    settings.m_nStatusHistoryDays = historyDays;
    QVERIFY(settings.Save());
}

// Copies and empties the queue that the dialog's status-queue timer drains into the list, under
// the same lock the producers take. Tests read what the dialog queued without a timer tick, and
// init and cleanup call it so no line leaks from one test into the next.
std::vector<std::string> TakeQueuedLines() {
    CSingleLock lock(g_csStatusLines);
    std::vector<std::string> lines(g_StatusLines.begin(), g_StatusLines.end());
    g_StatusLines.clear();
    return lines;
}

}  // namespace

// Inherits m_pDlg, Item and ListLines privately; each private slot below is a test that QTest runs
// between init and cleanup.
class MonitorDialogTest : public QObject, private CDialogUnderTest {
    Q_OBJECT

private:
    // Not owned: the dialog owns the fake once Open hands it over, so the pointer is valid only
    // until m_pDlg is reset.
    CFakeServiceControl* m_pFake = nullptr;
    // Filled by the hook set in init: one text and one icon per message box the dialog asked for,
    // in the same order.
    QStringList m_messageBoxes;
    QList<MessageBoxIcon> m_messageIcons;

    // The dialog over a fake service control, which the test then steers through m_pFake.
    void Open(
        std::unique_ptr<CFakeServiceControl> pFake = std::make_unique<CFakeServiceControl>()) {
        // The raw pointer is taken before the move, after which pFake is empty.
        m_pFake = pFake.get();
        CDialogUnderTest::Open(std::move(pFake));
    }
    // Goes through GetDlgItem directly, so the id must name a control of the dialog.
    bool Enabled(int nId) { return m_pDlg->GetDlgItem(nId)->isEnabled(); }
    // A real mouse click, so the button toggles and the dialog reacts through the same signals a
    // user's click sends.
    void Click(int nId) { QTest::mouseClick(Item<QAbstractButton>(nId), Qt::LeftButton); }
    QMenu* OpenTrayMenu() {
        // Simulates the right button released on the tray icon; the menu it opens stays open until
        // the caller closes it, and cleanup closes any popup left over.
        m_pDlg->OnTrayNotify(IDR_TRAYMENU, WM_RBUTTONUP);
        return m_pDlg->GetTrayIcon().GetOpenMenu();
    }
    // A linear search by command id; nullptr when the menu has no such item, which the callers do
    // not check before use.
    static QAction* ActionOf(QMenu* pMenu, unsigned nId) {
        for (QAction* pAction : pMenu->actions()) {
            if (GetMenuCommandId(pAction) == nId) {
                return pAction;
            }
        }
        return nullptr;
    }

private slots:
    void init() {
        // Removes the store so the dialog sees default settings, and the placement file so it
        // opens at its default geometry rather than where an earlier test left it.
        QDir(QString::fromStdString(GetSystemDir()) + "/registry").removeRecursively();
        QFile::remove(CPresendoServerMonitorDlg::GetPlacementFile());
        TakeQueuedLines();
        m_messageBoxes.clear();
        m_messageIcons.clear();
        // Every message box is answered at once with IDOK and recorded, so no modal box blocks an
        // offscreen test.
        SetMessageBoxHook([this](const QString& text, MessageBoxIcon icon) {
            m_messageBoxes << text;
            m_messageIcons << icon;
            return IDOK;
        });
    }
    void cleanup() {
        // A popup still open would outlive the dialog; it is closed before the dialog is
        // destroyed.
        if (QWidget* pPopup = QApplication::activePopupWidget()) {
            pPopup->close();
        }
        // Destroying the dialog writes its placement file, which the next init removes again.
        m_pDlg.reset();
        // Restores tray availability for later tests even when a test that turned it off failed
        // before setting it back.
        CSystemTray::SetTrayAvailableForTest(1);
        SetMessageBoxHook({});
        TakeQueuedLines();
    }

    void initialStateAfterStart() {
        Open();
        QCOMPARE(
            ListLines(),
            QStringList({"Presendo Server Monitor",
                         "Copyright (C) 2026 The Presendo developers. All rights reserved.", ""}));
        QVERIFY(!m_pDlg->isVisible());  // the posted close hid it into the tray
        QVERIFY(!Enabled(IDC_SAVE_SETTINGS));
        QCOMPARE(m_pDlg->windowTitle(), QStringLiteral(" Presendo  -  Server Monitor"));
        QCOMPARE(m_pDlg->GetTrayIcon().GetTooltipText(),
                 QStringLiteral("Presendo Service Monitor"));
        QCOMPARE(m_pDlg->GetTrayIcon().GetIcon().pixmap(16).toImage(),
                 LoadIconResource(IDI_TRAY_STOPPED).pixmap(16).toImage());
        QCOMPARE(Item<QLabel>(IDC_START_STOP_LABEL)->text(), QStringLiteral("Start"));
        // Defaults of a fresh store: logging off, remove after 7 days, history on for 45.
        QVERIFY(!Item<QCheckBox>(IDC_ENABLE_LOGGING)->isChecked());
        QVERIFY(Item<QCheckBox>(IDC_REMOVE_LOGS)->isChecked());
        QCOMPARE(Item<QLineEdit>(IDC_REMOVE_LOGS_DAYS)->text(), QStringLiteral("7"));
        QVERIFY(Item<QCheckBox>(IDC_ENABLE_HISTORY)->isChecked());
        QCOMPARE(Item<QLineEdit>(IDC_HISTORY_DAYS)->text(), QStringLiteral("45"));
    }

    // Each control's object name and id must lead to the same widget, and its button text must
    // match; the remaining controls are checked by name and type only.
    void controlsCarryTheirIdsAndTexts() {
        Open();
        const struct {
            int nId;
            const char* name;
            const char* text;
        } controls[] = {
            {IDC_AUTO_START, "IDC_AUTO_START", "Auto-start service when OS starts"},
            {IDC_ENABLE_MONITOR, "IDC_ENABLE_MONITOR", "Enable service monitor"},
            {IDC_CLEAR_STATUS, "IDC_CLEAR_STATUS", "Clear Status Monitor"},
            {IDC_ENABLE_LOGGING, "IDC_ENABLE_LOGGING", "Enable server logging"},
            {IDC_REMOVE_LOGS, "IDC_REMOVE_LOGS", "Remove logs after:"},
            {IDC_ENABLE_HISTORY, "IDC_ENABLE_HISTORY", "Enable status history logging"},
            {IDC_SAVE_SETTINGS, "IDC_SAVE_SETTINGS", "Save Settings"},
        };
        for (const auto& c : controls) {
            QWidget* pWidget = m_pDlg->findChild<QWidget*>(QString::fromLatin1(c.name));
            QVERIFY2(pWidget == m_pDlg->GetDlgItem(c.nId), c.name);
            QCOMPARE(qobject_cast<QAbstractButton*>(pWidget)->text(), QString::fromLatin1(c.text));
        }
        QVERIFY(m_pDlg->findChild<CXPIconButton*>(QStringLiteral("IDC_START_STOP")));
        QVERIFY(m_pDlg->findChild<CHorzListBox*>(QStringLiteral("IDC_STATUS_LIST")));
        QVERIFY(m_pDlg->findChild<QLineEdit*>(QStringLiteral("IDC_SERVICE_STATUS"))->isReadOnly());
        QVERIFY(m_pDlg->findChild<CReadOnlyEdit*>(QStringLiteral("IDC_REMOVE_LOGS_DAYS"))
                    ->IsReadOnly());
        QVERIFY(
            m_pDlg->findChild<CReadOnlyEdit*>(QStringLiteral("IDC_HISTORY_DAYS"))->IsReadOnly());
    }

    // The default fake's query fails, so Open polls exactly once, with the service's name, and
    // queues one failure line.
    void serviceNotInstalledLeavesEverythingDisabled() {
        Open();
        QCOMPARE(m_pFake->nQueries, 1);
        QCOMPARE(m_pFake->lastName, std::string("PresendoServer"));
        // The tick moves the queued failure into the list after the three start lines, making it
        // the fourth line.
        m_pDlg->OnTimer(ID_TIMER_STATUS_QUEUE);
        QCOMPARE(ListLines().size(), 4);
        QCOMPARE(ListLines().at(3), QStringLiteral("Failed to open the Presendo Server service"));
        QCOMPARE(m_pDlg->GetServiceState(), QStringLiteral("Unknown"));
        QCOMPARE(Item<QLineEdit>(IDC_SERVICE_STATUS)->text(), QStringLiteral("Unknown"));
        QVERIFY(!Enabled(IDC_START_STOP));
        QVERIFY(!Enabled(IDC_AUTO_START));
        QVERIFY(!Enabled(IDC_ENABLE_MONITOR));
        QVERIFY(!m_pDlg->IsFirstPollDone());
        // No further polls.
        m_pDlg->OnTimer(ID_TIMER_SERVICE_POLL);
        m_pDlg->OnTimer(ID_TIMER_SERVICE_POLL);
        QCOMPARE(m_pFake->nQueries, 1);
        m_pDlg->OnTimer(ID_TIMER_STATUS_QUEUE);
        QCOMPARE(ListLines().size(), 4);
    }

    // Same path as the fake's failure, but through the machine's service manager rather than a
    // fake.
    void theMachinesServiceManagerWithoutTheService() {
        // The real service manager over an empty system dir: the service is not installed.
        CDialogUnderTest::Open(CreateServiceControl());
        m_pDlg->OnTimer(ID_TIMER_STATUS_QUEUE);
        QCOMPARE(ListLines().value(3),
                 QStringLiteral("Failed to open the Presendo Server service"));
        QCOMPARE(m_pDlg->GetServiceState(), QStringLiteral("Unknown"));
        QVERIFY(!m_pDlg->IsFirstPollDone());
    }

    // The columns carry the numeric ids of the remove-logs box, its edit and spin, and the history
    // edit. The rows give the rules: the remove-logs box needs logging, its edit and spin need
    // both logging and remove, the history edit needs history. So "remove without logging" (0, 1,
    // 0) leaves all four disabled.
    void enablingAtStart_data() {
        QTest::addColumn<int>("logging");
        QTest::addColumn<int>("removeLogs");
        QTest::addColumn<int>("history");
        QTest::addColumn<bool>("chk139");
        QTest::addColumn<bool>("edit140");
        QTest::addColumn<bool>("spin141");
        QTest::addColumn<bool>("edit144");
        QTest::newRow("all off") << 0 << 0 << 0 << false << false << false << false;
        QTest::newRow("remove without logging") << 0 << 1 << 0 << false << false << false << false;
        QTest::newRow("logging only") << 1 << 0 << 0 << true << false << false << false;
        QTest::newRow("logging and remove") << 1 << 1 << 0 << true << true << true << false;
        QTest::newRow("history only") << 0 << 0 << 1 << false << false << false << true;
        QTest::newRow("all on") << 1 << 1 << 1 << true << true << true << true;
    }
    // Remove-log days are bounded 1..31 and history days 1..45 by the spins, each spin tied to its
    // edit as buddy.
    void enablingAtStart() {
        QFETCH(int, logging);
        QFETCH(int, removeLogs);
        QFETCH(int, history);
        StoreSettings(logging, removeLogs, 7, history, 45);
        Open();
        QTEST(Enabled(IDC_REMOVE_LOGS), "chk139");
        QTEST(Enabled(IDC_REMOVE_LOGS_DAYS), "edit140");
        QTEST(Enabled(IDC_REMOVE_LOGS_SPIN), "spin141");
        QTEST(Enabled(IDC_HISTORY_DAYS), "edit144");
        QVERIFY(Enabled(IDC_HISTORY_SPIN));  // the template's state, always
        QVERIFY(!Enabled(IDC_SAVE_SETTINGS));
        auto* pSpin141 = Item<CSpinButtonCtrl>(IDC_REMOVE_LOGS_SPIN);
        auto* pSpin143 = Item<CSpinButtonCtrl>(IDC_HISTORY_SPIN);
        QCOMPARE(pSpin141->GetLower(), 1);
        QCOMPARE(pSpin141->GetUpper(), 31);
        QCOMPARE(pSpin143->GetLower(), 1);
        QCOMPARE(pSpin143->GetUpper(), 45);
        QCOMPARE(pSpin141->GetBuddy(), Item<QLineEdit>(IDC_REMOVE_LOGS_DAYS));
        QCOMPARE(pSpin143->GetBuddy(), Item<QLineEdit>(IDC_HISTORY_DAYS));
    }

    // Logging starts off, so the remove-logs spin starts disabled and no later click enables it;
    // only the box and the edit follow the clicks.
    void loggingOnLaterEnablesTheEditButNeverItsSpin() {
        StoreSettings(0, 0, 7, 1, 45);
        Open();
        m_pDlg->show();
        Click(IDC_ENABLE_LOGGING);
        QVERIFY(Enabled(IDC_REMOVE_LOGS));
        QVERIFY(!Enabled(IDC_REMOVE_LOGS_DAYS));
        QVERIFY(Enabled(IDC_SAVE_SETTINGS));  // every click enables saving
        Click(IDC_REMOVE_LOGS);
        QVERIFY(Enabled(IDC_REMOVE_LOGS_DAYS));
        QVERIFY(!Enabled(IDC_REMOVE_LOGS_SPIN));  // until the program starts again
        Click(IDC_REMOVE_LOGS);
        QVERIFY(!Enabled(IDC_REMOVE_LOGS_DAYS));
        Click(IDC_REMOVE_LOGS);
        // Turning logging off disables the box and the edit whatever the box holds; the box was
        // clicked back on just before, so this is the path with remove still checked.
        Click(IDC_ENABLE_LOGGING);  // logging off again: 139 and 140 go
        QVERIFY(!Enabled(IDC_REMOVE_LOGS));
        QVERIFY(!Enabled(IDC_REMOVE_LOGS_DAYS));
        QVERIFY(!Enabled(IDC_REMOVE_LOGS_SPIN));
    }

    // The history box enables and disables only the edit; the history spin stays as the template
    // set it.
    void historyClickTogglesItsEditOnly() {
        StoreSettings(1, 1, 7, 1, 45);
        Open();
        m_pDlg->show();
        Click(IDC_ENABLE_HISTORY);
        QVERIFY(!Enabled(IDC_HISTORY_DAYS));
        QVERIFY(Enabled(IDC_HISTORY_SPIN));
        QVERIFY(Enabled(IDC_SAVE_SETTINGS));
        Click(IDC_ENABLE_HISTORY);
        QVERIFY(Enabled(IDC_HISTORY_DAYS));
        QVERIFY(Enabled(IDC_REMOVE_LOGS_SPIN));  // the clicks never touch a spin
    }

    // History days start at 45; one step down gives 44, and any spin change enables saving just as
    // a click does.
    void spinChangeEnablesSaving() {
        StoreSettings(1, 1, 7, 1, 45);
        Open();
        QVERIFY(!Enabled(IDC_SAVE_SETTINGS));
        Item<CSpinButtonCtrl>(IDC_HISTORY_SPIN)->Step(-1);
        QCOMPARE(Item<QLineEdit>(IDC_HISTORY_DAYS)->text(), QStringLiteral("44"));
        QVERIFY(Enabled(IDC_SAVE_SETTINGS));
    }

    void saveWritesTheStoreAndClampsDayCounts() {
        // Day counts of 0 and -5 are stored, below the range the spins allow.
        StoreSettings(1, 1, 0, 1, -5);
        Open();
        m_pDlg->show();
        // Stored counts below 1 show as stored.
        QCOMPARE(Item<QLineEdit>(IDC_REMOVE_LOGS_DAYS)->text(), QStringLiteral("0"));
        QCOMPARE(Item<QLineEdit>(IDC_HISTORY_DAYS)->text(), QStringLiteral("-5"));
        Click(IDC_ENABLE_LOGGING);  // logging off
        Click(IDC_SAVE_SETTINGS);
        QVERIFY(m_messageBoxes.isEmpty());
        // Each day count below 1 is saved as 1, and the page is updated to show the clamped value;
        // saving also disables the button and updates the dialog's in-memory settings.
        QCOMPARE(StoredDword("Logging"), 0LL);
        QCOMPARE(StoredDword("Remove Logs"), 1LL);
        QCOMPARE(StoredDword("Remove Logs Days"), 1LL);
        QCOMPARE(StoredDword("Status History"), 1LL);
        QCOMPARE(StoredDword("Status History Days"), 1LL);
        QCOMPARE(Item<QLineEdit>(IDC_REMOVE_LOGS_DAYS)->text(), QStringLiteral("1"));
        QCOMPARE(Item<QLineEdit>(IDC_HISTORY_DAYS)->text(), QStringLiteral("1"));
        QVERIFY(!Enabled(IDC_SAVE_SETTINGS));
        QCOMPARE(m_pDlg->GetSettings().m_nRemoveLogsDays.load(), 1);
        // No upper bound: what the page holds is stored as it is.
        Item<QLineEdit>(IDC_HISTORY_DAYS)->setText(QStringLiteral("400"));
        Click(IDC_SAVE_SETTINGS);
        QCOMPARE(StoredDword("Status History Days"), 400LL);
    }

    void saveIntoAStoreThatCannotBeWrittenShowsTheMessage() {
        StoreSettings(0, 1, 7, 1, 45);
        Open();
        m_pDlg->show();
        // Any change enables saving; the history box goes from checked to unchecked here.
        Click(IDC_ENABLE_HISTORY);
        // A file where the store's folder must be: no key can be opened for writing, whatever
        // rights the test runs with.
        const QByteArray savedDir = qgetenv("PRESENDO_SYSTEM_DIR");
        const QString blocked = QString::fromLocal8Bit(savedDir) + "-blocked";
        QDir(blocked).removeRecursively();
        QDir().mkpath(blocked);
        {
            QFile file(blocked + "/registry");
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // The system dir is switched only around the click, then restored before the checks, so
        // StoredDword reads the real store again.
        qputenv("PRESENDO_SYSTEM_DIR", blocked.toLocal8Bit());
        Click(IDC_SAVE_SETTINGS);
        qputenv("PRESENDO_SYSTEM_DIR", savedDir);
        QDir(blocked).removeRecursively();

        // One message box, with the exclamation icon; the button stays enabled so the user can try
        // again.
        QCOMPARE(m_messageBoxes,
                 QStringList({"Unable to Save Settings. Ensure program is running with "
                              "Administrator rights."}));
        QCOMPARE(m_messageIcons.value(0), MessageBoxIcon::Exclamation);
        QVERIFY(Enabled(IDC_SAVE_SETTINGS));
        QCOMPARE(StoredDword("Status History"), 1LL);                // the real store is unchanged
        QVERIFY(!Item<QCheckBox>(IDC_ENABLE_HISTORY)->isChecked());  // the page keeps the value
    }

    // "2000 stay": 2000 old lines plus the new one make 2001. "2001 go": a list over the limit is
    // emptied whole before the new line is added, leaving only that line.
    void statusListIsTrimmedAtTheNextTickBeforeNewLines_data() {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("after");
        QTest::newRow("2000 stay") << 2000 << 2001;
        QTest::newRow("2001 go") << 2001 << 1;
    }
    void statusListIsTrimmedAtTheNextTickBeforeNewLines() {
        QFETCH(int, lines);
        Open();
        // Moves the start lines queued at open into the list first, so they are not added after
        // the reset and counted with the test's lines.
        m_pDlg->OnTimer(ID_TIMER_STATUS_QUEUE);
        auto* pList = Item<CHorzListBox>(IDC_STATUS_LIST);
        pList->ResetContent();
        for (int i = 0; i < lines; ++i) {
            pList->InsertString(-1, QString::number(i));
        }
        AddStatusLine("newest");
        m_pDlg->OnTimer(ID_TIMER_STATUS_QUEUE);
        QTEST(pList->GetCount(), "after");
        QCOMPARE(pList->GetText(pList->GetCount() - 1), QStringLiteral("newest"));
    }

    // A first tick drains the start lines, so only the lines queued below appear after nBefore.
    void queuedLinesArriveInOrderWithoutEmptyOnes() {
        Open();
        m_pDlg->OnTimer(ID_TIMER_STATUS_QUEUE);
        const auto nBefore = ListLines().size();
        AddStatusLine("first");
        // Empty lines and a message id with no string add nothing; the other lines keep the order
        // they were queued in.
        AddStatusLine("");
        AddStatusMessage(IDS_CONNECT_FAILED);
        AddStatusMessage(9999);  // no such string
        AddStatusLine("last");
        m_pDlg->OnTimer(ID_TIMER_STATUS_QUEUE);
        QCOMPARE(ListLines().mid(nBefore),
                 QStringList({"first", "Unable to connect to Presendo Server", "last"}));
        // Clear Status empties the list, start lines included.
        Click(IDC_CLEAR_STATUS);
        QCOMPARE(ListLines().size(), 0);
    }

    // 5,000 lines queued at once reach the list over several ticks, each taking a bounded
    // batch after the trim, all of them in order, with the newest line in view after each tick.
    void aBurstOfLinesReachesTheListInBoundedTicks() {
        Open();
        m_pDlg->show();
        m_pDlg->OnTimer(ID_TIMER_STATUS_QUEUE);
        auto* pList = Item<CHorzListBox>(IDC_STATUS_LIST);
        pList->ResetContent();
        constexpr int kBurst = 5000;
        QStringList expected;
        for (int i = 0; i < kBurst; ++i) {
            expected << QStringLiteral("line %1").arg(i);
            AddStatusLine(expected.last().toStdString());
        }
        QStringList seen;
        int nPeak = 0;
        // The 100-tick cap ends the loop if lines stop arriving, so a lost line shows as a
        // mismatch rather than a hang.
        for (int nTick = 0; nTick < 100 && seen.size() < kBurst; ++nTick) {
            // Read before the tick: a list over the limit is emptied by that tick, so its new
            // lines start at row 0; otherwise they start after the rows already there.
            const int nKept = pList->GetCount() > CPresendoServerMonitorDlg::kMaxStatusLines
                                  ? 0
                                  : pList->GetCount();
            m_pDlg->OnTimer(ID_TIMER_STATUS_QUEUE);
            const int nCount = pList->GetCount();
            for (int i = nKept; i < nCount; ++i) {
                seen << pList->GetText(i);
            }
            nPeak = std::max(nPeak, nCount);
            QVERIFY(nCount > 0);
            // The last row's centre must lie inside the viewport, so the list has scrolled to the
            // newest line.
            QVERIFY(pList->viewport()->rect().contains(
                pList->visualItemRect(pList->item(nCount - 1)).center()));
        }
        QCOMPARE(seen, expected);
        // Emptied once it is over the limit, the list can never hold more than the limit plus one
        // tick's batch.
        QVERIFY2(nPeak <= CPresendoServerMonitorDlg::kMaxStatusLines + kMaxStatusLinesPerTick,
                 qPrintable(QString::number(nPeak)));
    }

    // Start and Stop pressed with Space: the button is disabled while the service changes, and
    // the next Space, meant for it again, must not reach another control (the auto-start box
    // would change the start type). The button takes the focus back when it is enabled again.
    void keyboardStartAndStopLeaveTheStartType_data() {
        // Each row gives the service's state before the key, the state the next poll reports, and
        // the text shown while the change is pending.
        QTest::addColumn<uint32_t>("state");
        QTest::addColumn<uint32_t>("nextState");
        QTest::addColumn<QString>("pending");
        QTest::newRow("Start") << uint32_t(IServiceControl::kStopped)
                               << uint32_t(IServiceControl::kRunning) << "Starting...";
        QTest::newRow("Stop") << uint32_t(IServiceControl::kRunning)
                              << uint32_t(IServiceControl::kStopped) << "Stopping...";
    }
    void keyboardStartAndStopLeaveTheStartType() {
        QFETCH(uint32_t, state);
        QFETCH(uint32_t, nextState);
        auto pFake = std::make_unique<CFakeServiceControl>();
        pFake->queryResult = IServiceControl::Result::Ok;
        pFake->dwState = state;
        // An auto-start service, so the auto-start box starts checked; a stray Space on it would
        // record a start-type change in the fake.
        pFake->dwStartType = IServiceControl::kAutoStart;
        Open(std::move(pFake));
        m_pDlg->show();
        m_pDlg->activateWindow();
        // Key events reach the focus widget only in an active window, so the test waits for
        // activation before pressing Space.
        QVERIFY(QTest::qWaitForWindowActive(m_pDlg.get()));
        auto* pButton = Item<CXPIconButton>(IDC_START_STOP);
        QVERIFY(pButton->isEnabled());
        pButton->setFocus();
        // Space on the focused button starts or stops the service; the button is disabled while
        // the state is pending, and focus moves to the dialog itself.
        QTest::keyClick(pButton, Qt::Key_Space);
        QTEST(m_pDlg->GetServiceState(), "pending");
        QVERIFY(!pButton->isEnabled());
        QWidget* pFocus = QApplication::focusWidget();
        QVERIFY(pFocus != nullptr);
        QVERIFY2(pFocus == m_pDlg.get(), qPrintable(pFocus->objectName()));
        QTest::keyClick(pFocus, Qt::Key_Space);
        // The second Space must leave the start types untouched: the fake records no change and
        // the box stays checked.
        QCOMPARE(m_pFake->startTypes, std::vector<uint32_t>());
        QVERIFY(Item<QCheckBox>(IDC_AUTO_START)->isChecked());
        // The next poll reports the new state, which ends the pending state, enables the button
        // and gives it the focus again.
        m_pFake->dwState = nextState;
        m_pDlg->OnTimer(ID_TIMER_SERVICE_POLL);
        QVERIFY(pButton->isEnabled());
        QCOMPARE(QApplication::focusWidget(), pButton);
    }

    // Minimised (by the window manager, or by the close box without a tray host), the window is
    // out of view: the tray menu offers to open it, and a double click on the icon shows it.
    void aMinimisedWindowIsShownFromTheTray_data() {
        QTest::addColumn<bool>("menu");
        QTest::newRow("double click") << false;
        QTest::newRow("menu's first item") << true;
    }
    // The tray menu's first item reads as if the window were hidden even though it is visible,
    // because it is minimised.
    void aMinimisedWindowIsShownFromTheTray() {
        QFETCH(bool, menu);
        Open();
        m_pDlg->show();
        m_pDlg->showMinimized();
        QVERIFY(m_pDlg->isMinimized());
        QMenu* pMenu = OpenTrayMenu();
        QCOMPARE(pMenu->actions().first()->text(), QStringLiteral("Open Service Monitor"));
        pMenu->close();
        if (menu) {
            // Both the menu's Open item and a double click on the icon must restore the window to
            // normal, not merely show it.
            m_pDlg->OnCommand(ID_TRAY_OPEN);
        } else {
            m_pDlg->OnTrayNotify(IDR_TRAYMENU, WM_LBUTTONDBLCLK);
        }
        QVERIFY(m_pDlg->isVisible());
        QVERIFY(!m_pDlg->isMinimized());
    }

    // While the about box is open, other windows of the program (the tray icon's) still take
    // the mouse; a second About... brings the open box forward instead of a second one, and
    // Exit ends the dialog with the box open.
    void theAboutBoxBlocksNoOtherWindow() {
        Open();
        QWidget other;
        auto* pButton = new QPushButton(QStringLiteral("probe"), &other);
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        QSignalSpy clicked(pButton, &QPushButton::clicked);
        QSignalSpy finished(m_pDlg.get(), &QDialog::finished);
        bool bOpen = false;
        bool bSecondWasTheFirst = false;
        // Runs inside the about box's own loop; it always ends that loop.
        QTimer::singleShot(0, m_pDlg.get(), [&] {
            CAboutDlg* pAbout = m_pDlg->GetAboutBox();
            bOpen = pAbout != nullptr && QTest::qWaitForWindowExposed(pAbout);
            // The click reaches the other window while the box is open, so the box is not
            // application-modal.
            QTest::mouseClick(pButton, Qt::LeftButton);
            m_pDlg->OnCommand(ID_TRAY_ABOUT);
            // A second About... must bring forward the same box, not open another.
            bSecondWasTheFirst = pAbout != nullptr && m_pDlg->GetAboutBox() == pAbout;
            m_pDlg->OnCommand(ID_APP_EXIT);
        });
        // Returns only after the timer's Exit has closed the box and finished the dialog.
        m_pDlg->OnCommand(ID_TRAY_ABOUT);
        QVERIFY(bOpen);
        QCOMPARE(clicked.count(), 1);
        QVERIFY(bSecondWasTheFirst);
        QVERIFY(m_pDlg->GetAboutBox() == nullptr);
        QCOMPARE(finished.count(), 1);
    }

    void trayMenuFollowsTheWindowsVisibility() {
        Open();
        QMenu* pMenu = OpenTrayMenu();
        QVERIFY(pMenu != nullptr);
        QCOMPARE(pMenu->actions().first()->text(), QStringLiteral("Open Service Monitor"));
        // Unknown state: neither start nor stop.
        QVERIFY(!ActionOf(pMenu, ID_TRAY_START)->isEnabled());
        QVERIFY(!ActionOf(pMenu, ID_TRAY_STOP)->isEnabled());
        QVERIFY(ActionOf(pMenu, ID_TRAY_ABOUT)->isEnabled());
        pMenu->close();

        // The Open item toggles visibility, and the first item's text follows it: Close while
        // shown, Open while hidden.
        m_pDlg->OnCommand(ID_TRAY_OPEN);
        QVERIFY(m_pDlg->isVisible());
        pMenu = OpenTrayMenu();
        QCOMPARE(pMenu->actions().first()->text(), QStringLiteral("Close Service Monitor"));
        pMenu->close();

        m_pDlg->OnCommand(ID_TRAY_OPEN);
        QVERIFY(!m_pDlg->isVisible());
        pMenu = OpenTrayMenu();
        QCOMPARE(pMenu->actions().first()->text(), QStringLiteral("Open Service Monitor"));
        pMenu->close();
    }

    void doubleClickTogglesTheWindow() {
        Open();
        // Each double click returns 1 and toggles the window between hidden and shown.
        QCOMPARE(m_pDlg->OnTrayNotify(IDR_TRAYMENU, WM_LBUTTONDBLCLK), 1L);
        QVERIFY(m_pDlg->isVisible());
        QCOMPARE(m_pDlg->OnTrayNotify(IDR_TRAYMENU, WM_LBUTTONDBLCLK), 1L);
        QVERIFY(!m_pDlg->isVisible());
    }

    void windowMenuOffersTheSystemItems() {
        Open();
        // The caller owns the created menu, hence the unique_ptr.
        std::unique_ptr<QMenu> pMenu(m_pDlg->CreateWindowMenu());
        QStringList texts;
        for (QAction* pAction : pMenu->actions()) {
            texts << (pAction->isSeparator() ? QStringLiteral("-") : pAction->text());
        }
        // Separators read as "-"; in the Unknown state the start and stop items are disabled here
        // as in the tray menu.
        QCOMPARE(texts, QStringList({"Close Service Monitor", "-", "Start Service", "Stop Service",
                                     "-", "About...", "-", "Exit"}));
        QVERIFY(!ActionOf(pMenu.get(), IDM_SYS_START)->isEnabled());
        QVERIFY(!ActionOf(pMenu.get(), IDM_SYS_STOP)->isEnabled());
    }

    void closeHidesEscEndsEnterNever() {
        Open();
        QSignalSpy finished(m_pDlg.get(), &QDialog::finished);
        m_pDlg->show();
        // The close box only hides the window; the dialog does not finish.
        m_pDlg->close();  // the close box
        QVERIFY(!m_pDlg->isVisible());
        QCOMPARE(finished.count(), 0);

        m_pDlg->show();
        m_pDlg->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_pDlg.get()));
        Item<QCheckBox>(IDC_ENABLE_HISTORY)->setFocus();
        // Return on a check box and Enter on the dialog leave it open, so no default button ends
        // it.
        QTest::keyClick(Item<QCheckBox>(IDC_ENABLE_HISTORY), Qt::Key_Return);
        QTest::keyClick(m_pDlg.get(), Qt::Key_Enter);
        QVERIFY(m_pDlg->isVisible());
        QCOMPARE(finished.count(), 0);

        // Escape ends the dialog as rejected.
        QTest::keyClick(m_pDlg.get(), Qt::Key_Escape);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Rejected));
    }

    void exitCommandsEndTheDialog_data() {
        QTest::addColumn<bool>("sysMenu");
        QTest::addColumn<int>("result");
        // Exit from the window menu ends the dialog as accepted, while Exit from the tray menu
        // ends it as rejected.
        QTest::newRow("window menu Exit") << true << int(QDialog::Accepted);
        QTest::newRow("tray menu Exit") << false << int(QDialog::Rejected);
    }
    void exitCommandsEndTheDialog() {
        QFETCH(bool, sysMenu);
        Open();
        QSignalSpy finished(m_pDlg.get(), &QDialog::finished);
        if (sysMenu) {
            m_pDlg->OnSysCommand(IDM_SYS_EXIT);
        } else {
            m_pDlg->OnCommand(ID_APP_EXIT);
        }
        QCOMPARE(finished.count(), 1);
        QTEST(finished.at(0).at(0).toInt(), "result");
    }

    // Without a tray host the icon cannot be seen: the window stays at start, and its close box
    // minimises it instead of hiding it; once a host is there, the close box hides it again.
    void withoutATrayTheWindowStaysReachable() {
        // Set before Open, because the dialog decides at start whether to hide into the tray.
        CSystemTray::SetTrayAvailableForTest(0);
        Open();
        QVERIFY(m_pDlg->isVisible());
        // With no tray host the close box minimises, so the window stays reachable from the
        // taskbar.
        m_pDlg->close();
        QVERIFY(m_pDlg->isVisible());
        QVERIFY(m_pDlg->isMinimized());
        // Another start of the program brings the minimised window back to normal.
        m_pDlg->ActivateFromAnotherStart();
        QVERIFY(!m_pDlg->isMinimized());
        // With a host available again, the next close hides the window.
        CSystemTray::SetTrayAvailableForTest(1);
        m_pDlg->close();
        QVERIFY(!m_pDlg->isVisible());
    }

    void anotherStartShowsTheHiddenWindow() {
        // Open leaves the window hidden in the tray; another start shows it.
        Open();
        QVERIFY(!m_pDlg->isVisible());
        m_pDlg->ActivateFromAnotherStart();
        QVERIFY(m_pDlg->isVisible());
    }

    void widensButNeverNarrowsOrChangesHeight() {
        Open();
        // The template's 385 by 230 dialog units, mapped to pixels, are the minimum size, and its
        // height is also the maximum, so the window can only widen.
        const QSize templateSize = m_pDlg->MapDialogRect(QRect(0, 0, 385, 230)).size();
        QCOMPARE(m_pDlg->minimumSize(), templateSize);
        QCOMPARE(m_pDlg->maximumHeight(), templateSize.height());
        const QRect list0 = m_pDlg->GetDlgItem(IDC_STATUS_LIST)->geometry();
        const QRect save0 = m_pDlg->GetDlgItem(IDC_SAVE_SETTINGS)->geometry();
        const QRect label0 = m_pDlg->GetDlgItem(IDC_HISTORY_DAYS_LABEL)->geometry();
        m_pDlg->show();
        // Widened by 100 and made 50 taller: the height stays fixed, the list and frame grow by
        // 100, and the save button and the history-days label move 100 to the right, keeping their
        // sizes.
        m_pDlg->resize(templateSize.width() + 100, templateSize.height() + 50);
        QCOMPARE(m_pDlg->height(), templateSize.height());
        QCOMPARE(m_pDlg->GetDlgItem(IDC_STATUS_LIST)->geometry(), list0.adjusted(0, 0, 100, 0));
        QCOMPARE(m_pDlg->GetDlgItem(IDC_FRAME)->width(),
                 m_pDlg->GetTemplateRect(IDC_FRAME).width() + 100);
        QCOMPARE(m_pDlg->GetDlgItem(IDC_SAVE_SETTINGS)->geometry(), save0.translated(100, 0));
        QCOMPARE(m_pDlg->GetDlgItem(IDC_HISTORY_DAYS_LABEL)->geometry(), label0.translated(100, 0));
        // A width 50 below the template's is refused; the window keeps the minimum width.
        m_pDlg->resize(templateSize.width() - 50, templateSize.height());
        QCOMPARE(m_pDlg->width(), templateSize.width());
    }

    void placementIsSavedAndRestored() {
        Open();
        m_pDlg->show();
        // 80 pixels wider than the minimum, so a restore to the default width would show.
        const int nWide = m_pDlg->minimumWidth() + 80;
        m_pDlg->resize(nWide, m_pDlg->height());
        m_pDlg->setGeometry(QRect(QPoint(40, 30), m_pDlg->size()));
        const QRect placed = m_pDlg->geometry();
        // Destroying the dialog writes its geometry to the INI file under
        // DialogSize/WindowPlacement.
        m_pDlg.reset();  // saves the placement
        QSettings profile(CPresendoServerMonitorDlg::GetPlacementFile(), QSettings::IniFormat);
        QCOMPARE(profile.value(QStringLiteral("DialogSize/WindowPlacement")).toRect(), placed);
        QVERIFY(CPresendoServerMonitorDlg::GetPlacementFile().endsWith(".ini"));

        // Put back exactly, also after a second restart.
        for (int nRestart = 0; nRestart < 2; ++nRestart) {
            Open();
            QCOMPARE(m_pDlg->geometry(), placed);
            QCOMPARE(m_pDlg->width(), nWide);
            // The height is always the fixed one, whatever was saved.
            QCOMPARE(m_pDlg->height(), m_pDlg->minimumHeight());
            m_pDlg.reset();
        }
    }

    // A placement saved on a larger screen comes back inside this one's available area.
    void aPlacementFromALargerScreenComesBackOnThisOne() {
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        {
            QSettings profile(CPresendoServerMonitorDlg::GetPlacementFile(), QSettings::IniFormat);
            // Saved beyond the bottom-right corner and 600 pixels wider than the available area,
            // as on a larger screen.
            profile.setValue(
                QStringLiteral("DialogSize/WindowPlacement"),
                QRect(area.right() + 400, area.bottom() + 300, area.width() + 600, 500));
        }
        Open();
        m_pDlg->show();
        // The window is moved, and narrowed where needed, to lie wholly inside the available area;
        // the message prints the geometry it got.
        QVERIFY2(area.contains(m_pDlg->geometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                   .arg(m_pDlg->x())
                                                                   .arg(m_pDlg->y())
                                                                   .arg(m_pDlg->width())
                                                                   .arg(m_pDlg->height())));
        QCOMPARE(m_pDlg->height(), m_pDlg->minimumHeight());
    }

    // A window left maximised comes back maximised, and its normal rectangle is kept.
    void aMaximisedWindowComesBackMaximisedWithItsNormalSize() {
        Open();
        m_pDlg->show();
        const QRect normal(QPoint(40, 30), QSize(m_pDlg->minimumWidth() + 60, m_pDlg->height()));
        m_pDlg->setGeometry(normal);
        m_pDlg->showMaximized();
        // Window-state changes can arrive late on some platforms, so the check retries until it
        // holds or times out.
        QTRY_VERIFY(m_pDlg->isMaximized());
        m_pDlg.reset();
        {
            QSettings profile(CPresendoServerMonitorDlg::GetPlacementFile(), QSettings::IniFormat);
            // While maximised, the saved rectangle is the normal one, not the maximised geometry.
            QCOMPARE(profile.value(QStringLiteral("DialogSize/WindowPlacement")).toRect(), normal);
        }
        Open();
        m_pDlg->show();
        // The window comes back maximised, and leaving that state returns it to the saved normal
        // rectangle.
        QVERIFY(m_pDlg->isMaximized());
        m_pDlg->showNormal();
        QTRY_COMPARE(m_pDlg->geometry(), normal);
    }

    // --- Service control against the fake ---

    void pollFollowsTheServiceState() {
        auto pFake = std::make_unique<CFakeServiceControl>();
        pFake->queryResult = IServiceControl::Result::Ok;
        pFake->dwState = IServiceControl::kRunning;
        pFake->dwStartType = IServiceControl::kAutoStart;
        // A running, auto-start service: at open the dialog shows Running, offers Stop, enables
        // every service control and shows the running tray icon.
        Open(std::move(pFake));
        QCOMPARE(m_pDlg->GetServiceState(), QStringLiteral("Running"));
        QCOMPARE(Item<QLineEdit>(IDC_SERVICE_STATUS)->text(), QStringLiteral("Running"));
        QCOMPARE(Item<QLabel>(IDC_START_STOP_LABEL)->text(), QStringLiteral("Stop"));
        QVERIFY(Enabled(IDC_START_STOP) && Enabled(IDC_ENABLE_MONITOR) && Enabled(IDC_AUTO_START));
        QVERIFY(Item<QCheckBox>(IDC_AUTO_START)->isChecked());
        QCOMPARE(m_pDlg->GetTrayIcon().GetIcon().pixmap(16).toImage(),
                 LoadIconResource(IDR_MAINFRAME).pixmap(16).toImage());

        m_pFake->dwState = IServiceControl::kStopped;
        // Each poll queries the fake once more; a stopped service shows Start, keeps the button
        // enabled, disables the monitor box and shows the stopped icon.
        m_pDlg->OnTimer(ID_TIMER_SERVICE_POLL);
        QCOMPARE(m_pFake->nQueries, 2);
        QCOMPARE(m_pDlg->GetServiceState(), QStringLiteral("Stopped"));
        QCOMPARE(Item<QLabel>(IDC_START_STOP_LABEL)->text(), QStringLiteral("Start"));
        QVERIFY(Enabled(IDC_START_STOP));
        QVERIFY(!Enabled(IDC_ENABLE_MONITOR));
        QCOMPARE(m_pDlg->GetTrayIcon().GetIcon().pixmap(16).toImage(),
                 LoadIconResource(IDI_TRAY_STOPPED).pixmap(16).toImage());

        QMenu* pMenu = OpenTrayMenu();
        // Stopped: the tray menu offers only Start.
        QVERIFY(ActionOf(pMenu, ID_TRAY_START)->isEnabled());
        QVERIFY(!ActionOf(pMenu, ID_TRAY_STOP)->isEnabled());
        pMenu->close();

        // A later failing poll reports again and leaves the display as it was.
        m_pFake->queryResult = IServiceControl::Result::StatusQueryFailed;
        // A failure after a successful first poll keeps polling; it queues its line and leaves the
        // state as last seen.
        m_pDlg->OnTimer(ID_TIMER_SERVICE_POLL);
        m_pDlg->OnTimer(ID_TIMER_STATUS_QUEUE);
        QCOMPARE(ListLines().last(),
                 QStringLiteral("Failed to get Presendo Server service status"));
        QCOMPARE(m_pDlg->GetServiceState(), QStringLiteral("Stopped"));
    }

    // Each failing step of the query maps to its own status line.
    void pollFailuresReportTheirStep_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("line");
        QTest::newRow("manager") << int(IServiceControl::Result::ManagerOpenFailed)
                                 << "Failed to open the Windows Service Control Manager";
        QTest::newRow("service") << int(IServiceControl::Result::ServiceOpenFailed)
                                 << "Failed to open the Presendo Server service";
        QTest::newRow("buffer") << int(IServiceControl::Result::BufferFailed)
                                << "Failed to allocate service configuration buffer";
        QTest::newRow("config") << int(IServiceControl::Result::ConfigQueryFailed)
                                << "Failed to get Presendo Server service configuration";
        QTest::newRow("status") << int(IServiceControl::Result::StatusQueryFailed)
                                << "Failed to get Presendo Server service status";
    }
    void pollFailuresReportTheirStep() {
        QFETCH(int, result);
        QFETCH(QString, line);
        auto pFake = std::make_unique<CFakeServiceControl>();
        pFake->queryResult = static_cast<IServiceControl::Result>(result);
        Open(std::move(pFake));
        // Open's one poll queues exactly that line, read here without a tick; the first poll stays
        // not done.
        const std::vector<std::string> queued = TakeQueuedLines();
        QCOMPARE(queued.size(), size_t(1));
        QCOMPARE(QString::fromStdString(queued.front()), line);
        QVERIFY(!m_pDlg->IsFirstPollDone());
    }

    void startWithoutRightsReportsAndWaitsForThePoll() {
        auto pFake = std::make_unique<CFakeServiceControl>();
        pFake->queryResult = IServiceControl::Result::Ok;
        pFake->dwState = IServiceControl::kStopped;
        pFake->startResult = IServiceControl::Result::ServiceOpenFailed;
        Open(std::move(pFake));
        // Drops the lines queued at open, so only those from the start attempt are checked.
        TakeQueuedLines();
        // A failed start still marks the state pending and disables the button, and it queues two
        // lines: the step that failed and a hint about rights.
        Click(IDC_START_STOP);
        QCOMPARE(m_pFake->nStarts, 1);
        QCOMPARE(m_pDlg->GetServiceState(), QStringLiteral("Starting..."));
        QVERIFY(!Enabled(IDC_START_STOP));
        const std::vector<std::string> queued = TakeQueuedLines();
        QCOMPARE(queued,
                 std::vector<std::string>({"Failed to open the Presendo Server service",
                                           "Ensure program running with Administrator rights."}));
        // Pending: the button and the menu items do nothing.
        m_pDlg->OnStartStop();
        QCOMPARE(m_pFake->nStarts, 1);
        // Only the next poll ends the pending state, here with the stopped state the fake still
        // reports.
        m_pDlg->OnTimer(ID_TIMER_SERVICE_POLL);
        QCOMPARE(m_pDlg->GetServiceState(), QStringLiteral("Stopped"));
        QVERIFY(Enabled(IDC_START_STOP));
    }

    void autoStartFailureFlipsTheBoxBack() {
        auto pFake = std::make_unique<CFakeServiceControl>();
        pFake->queryResult = IServiceControl::Result::Ok;
        pFake->dwStartType = IServiceControl::kAutoStart;
        pFake->changeResult = IServiceControl::Result::OperationFailed;
        Open(std::move(pFake));
        m_pDlg->show();
        TakeQueuedLines();
        // Unchecking asks for demand start; the change fails, so the box is set back to checked
        // and one line is queued.
        Click(IDC_AUTO_START);
        QCOMPARE(m_pFake->startTypes, std::vector<uint32_t>({IServiceControl::kDemandStart}));
        QVERIFY(Item<QCheckBox>(IDC_AUTO_START)->isChecked());
        QCOMPARE(TakeQueuedLines(), std::vector<std::string>(
                                        {"Failed to change the Presendo Server service startup"}));
        m_pFake->changeResult = IServiceControl::Result::Ok;
        // With the change succeeding, the box stays unchecked and nothing is queued.
        Click(IDC_AUTO_START);
        QVERIFY(!Item<QCheckBox>(IDC_AUTO_START)->isChecked());
        QVERIFY(TakeQueuedLines().empty());
    }

    // --- Settings notice ---

    void settingsNotice_data() {
        QTest::addColumn<QString>("state");
        // Rows: an echo of 1 is accepted silently, any other echo queues the echo-failure line, a
        // port with no listener queues the connect-failure line, and a stopped service sends
        // nothing and queues nothing.
        QTest::addColumn<int>("echo");  // -1: nothing listens
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QString>("line");
        QTest::newRow("running, echoed") << "running" << 1 << true << "";
        QTest::newRow("running, wrong echo")
            << "running" << 2 << true << "Command echo failed from Presendo Server";
        QTest::newRow("running, nobody listens")
            << "running" << -1 << false << "Unable to connect to Presendo Server";
        QTest::newRow("stopped") << "stopped" << 1 << false << "";
    }
    void settingsNotice() {
        QFETCH(QString, state);
        QFETCH(int, echo);
        QFETCH(bool, sent);
        QFETCH(QString, line);
        // A command port of our own on a thread of its own (the notice blocks the window thread),
        // answering like the server with the code it is given.
        PRSocket listener(5);
        int nPort = 0;
        std::vector<uint8_t> request;
        bool bAccepted = false;
        std::optional<CBoundedThread> server;
        if (echo < 0) {
            // A port that was free a moment ago, with nobody listening on it now.
            PRSocket probe(5);
            QVERIFY(probe.Listen(0, INADDR_LOOPBACK));
            nPort = probe.GetListenPort();
        } else {
            QVERIFY(listener.Listen(0, INADDR_LOOPBACK));
            nPort = listener.GetListenPort();
            // The accept waits at most 2 seconds, so in the stopped row, where nothing connects,
            // the thread still ends and the join returns.
            server.emplace([&] {
                if (listener.WaitToAcceptConnection(2)) {
                    bAccepted = true;
                    CPacket packet;
                    const uint32_t n = listener.ReceivePacket(packet);
                    // Keeps the request's bytes, as many as ReceivePacket reported, for the check
                    // after the join.
                    request.assign(packet.GetData(), packet.GetData() + n);
                    CPacket reply;
                    // Answers with the code given by the row, as the server echoes the command
                    // code.
                    reply.WriteInt(int32_t(echo));
                    listener.SendPacket(reply);
                }
            });
        }
        auto pFake = std::make_unique<CFakeServiceControl>();
        pFake->queryResult = IServiceControl::Result::Ok;
        pFake->dwState = state == "running" ? IServiceControl::kRunning : IServiceControl::kStopped;
        Open(std::move(pFake));
        m_pDlg->SetServerPorts(1, nPort);
        TakeQueuedLines();
        // Blocks the window thread until the exchange with the listener is over or the connect has
        // failed.
        m_pDlg->SendSettingsChanged();
        if (server) {
            // The thread writes request and bAccepted, so they are read only after the join.
            server->Join();
        }
        QCOMPARE(bAccepted, sent);
        if (sent) {
            // The body is the command code 1 alone.
            QCOMPARE(request, std::vector<uint8_t>({1, 0, 0, 0}));
        }
        // The status lines are read from the queue directly, without a timer tick.
        const std::vector<std::string> queued = TakeQueuedLines();
        if (line.isEmpty()) {
            QVERIFY(queued.empty());
        } else {
            QCOMPARE(queued, std::vector<std::string>({line.toStdString()}));
        }
    }
};

int RunMonitorDialogTests(int argc, char** argv) {
    // Runs every private slot as a test, each between init and cleanup; qExec returns 0 when all
    // pass and nonzero otherwise.
    MonitorDialogTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "MonitorDialogTest.moc"
