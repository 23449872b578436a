// The monitor's small controls: the status list's horizontal extent, the icon button's placement,
// hot tracking and disabled look, the read-only edits, the up-down control, the about box, the
// anchor layout and the dialog-unit conversion.
#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "MonitorTestSuites.h"
#include "monitor/CAboutDlg.h"
#include "monitor/CAnchorLayout.h"
#include "monitor/CHorzListBox.h"
#include "monitor/CReadOnlyEdit.h"
#include "monitor/CSpinButtonCtrl.h"
#include "monitor/CTemplateDialog.h"
#include "monitor/CXPIconButton.h"
#include "monitor/MonitorResources.h"
#include "platform/VersionInfo.h"

// Each slot builds its own widgets and checks them at once, so no test depends on another's state;
// RunSmallControlsTests hands the suite to QTest.
class SmallControlsTest : public QObject {
    Q_OBJECT

private:
    // The extent a line is expected to need: its width in the list's own font plus three frame
    // widths. Each list test compares the list's extents with this figure, so the list must
    // measure lines in the same way.
    static int ExtentOf(const CHorzListBox& list, const QString& text) {
        return list.fontMetrics().horizontalAdvance(text) + 3 * list.frameWidth();
    }
    // The event carries both the local point and its global position and is delivered
    // synchronously, so hot state can be checked on the next line without moving the real cursor
    // or running the event loop.
    static void SendMouse(QWidget* pWidget, QEvent::Type type, const QPoint& pt,
                          Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, pt, pWidget->mapToGlobal(pt), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(pWidget, &event);
    }

private slots:
    // Inserting at -1 appends and returns the new index. The widest line so far sets the maximum
    // extent, and a narrower line added later leaves it unchanged.
    void listExtentGrowsOnlyWithWiderLines() {
        CHorzListBox list;
        list.resize(120, 100);
        const QString narrow = QStringLiteral("short");
        const QString wide = QStringLiteral("a considerably wider line than the list box shows");
        QCOMPARE(list.InsertString(-1, narrow), 0);
        QCOMPARE(list.GetMaxExtent(), ExtentOf(list, narrow));
        QCOMPARE(list.InsertString(-1, wide), 1);
        QCOMPARE(list.GetMaxExtent(), ExtentOf(list, wide));
        QCOMPARE(list.InsertString(-1, narrow), 2);
        QCOMPARE(list.GetMaxExtent(), ExtentOf(list, wide));
        QCOMPARE(list.GetHorizontalExtent(), ExtentOf(list, wide));
        // The scroll bar covers the widest line.
        QCOMPARE(list.horizontalScrollBar()->maximum(),
                 ExtentOf(list, wide) - list.viewport()->width());
    }

    // ResetContent empties the list and sets the maximum back to 0, but the horizontal extent
    // keeps the old wide value. Only the next insert replaces it, and it can shrink to the narrow
    // line's width.
    void listResetKeepsExtentUntilTheNextLine() {
        CHorzListBox list;
        const QString wide = QStringLiteral("a considerably wider line than the next one");
        const QString narrow = QStringLiteral("narrow");
        list.InsertString(-1, wide);
        QCOMPARE(list.ResetContent(), 0);
        QCOMPARE(list.GetCount(), 0);
        QCOMPARE(list.GetMaxExtent(), 0);
        QCOMPARE(list.GetHorizontalExtent(), ExtentOf(list, wide));
        list.InsertString(-1, narrow);
        QCOMPARE(list.GetMaxExtent(), ExtentOf(list, narrow));
        QCOMPARE(list.GetHorizontalExtent(), ExtentOf(list, narrow));
    }

    // With one line in the list, index 5 is past the end and -2 is below the append value -1, so
    // both inserts return -1. Neither insert adds a line or raises the maximum extent, even though
    // both lines are wider.
    void listInsertOutsideTheListFailsWithoutMeasuring() {
        CHorzListBox list;
        list.InsertString(-1, QStringLiteral("one"));
        const int nExtent = list.GetMaxExtent();
        QCOMPARE(list.InsertString(5, QStringLiteral("a much much wider line than one")), -1);
        QCOMPARE(list.InsertString(-2, QStringLiteral("a much much wider line than one")), -1);
        QCOMPARE(list.GetCount(), 1);
        QCOMPARE(list.GetMaxExtent(), nExtent);
        // Index 0 is a real position, so "zero" goes in front of the existing line and "one" moves
        // to index 1.
        QCOMPARE(list.InsertString(0, QStringLiteral("zero")), 0);
        QCOMPARE(list.GetText(0), QStringLiteral("zero"));
        QCOMPARE(list.GetText(1), QStringLiteral("one"));
    }

    void iconOriginFollowsThePlacementRule_data() {
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QPoint>("origin");
        // a = 1 when the button is narrower than the icon; b = 1 when it is taller.
        QTest::newRow("wide and tall") << QRect(0, 0, 27, 26) << 16 << QPoint(5, 5);
        QTest::newRow("offset") << QRect(3, 4, 20, 20) << 16 << QPoint(5, 6);
        QTest::newRow("exact fit") << QRect(0, 0, 16, 16) << 16 << QPoint(0, 0);
        // For a 10 by 10 button and a 16 pixel icon, half of -6 is -3. x becomes -2 because the
        // button is narrower and a adds one, while y stays at -3.
        QTest::newRow("too small: negative halves truncate towards zero")
            << QRect(0, 0, 10, 10) << 16 << QPoint(-2, -3);
        // For a 33 by 33 button and a 32 pixel icon, half of the one pixel of slack is 0, so x
        // stays at 10. The expected y of 11 is b's one-pixel step.
        QTest::newRow("one taller: b nudges down") << QRect(10, 10, 33, 33) << 32 << QPoint(10, 11);
    }
    void iconOriginFollowsThePlacementRule() {
        QFETCH(QRect, rect);
        QFETCH(int, icon);
        QFETCH(QPoint, origin);
        // Every row uses a square icon, so the same size is passed as both width and height.
        QCOMPARE(CXPIconButton::IconOrigin(rect, icon, icon), origin);
    }

    // SetIcon hands back the icon it replaces: a null icon the first time, then the start icon.
    // Icons are compared by cacheKey, so the test checks that the same icon comes back, not just
    // one that looks alike.
    void iconButtonSetIconReturnsThePreviousIcon() {
        CXPIconButton button;
        const QIcon start = LoadIconResource(IDI_START);
        const QIcon stop = LoadIconResource(IDI_STOP);
        QVERIFY(!start.isNull() && !stop.isNull());
        QVERIFY(button.SetIcon(start).isNull());
        QCOMPARE(button.SetIcon(stop).cacheKey(), start.cacheKey());
        QCOMPARE(button.GetButtonIcon().cacheKey(), stop.cacheKey());
    }

    // Every event goes straight to the button through SendMouse, so each IsHot check sees only the
    // event before it.
    void iconButtonHotTracking() {
        CXPIconButton button;
        button.resize(27, 26);
        const QPoint inside(5, 5), outside(40, 40);
        SendMouse(&button, QEvent::MouseMove, inside, Qt::NoButton, Qt::NoButton);
        QVERIFY(button.IsHot());
        // While the left button is held the hot look does not change.
        SendMouse(&button, QEvent::MouseMove, outside, Qt::NoButton, Qt::LeftButton);
        QVERIFY(button.IsHot());
        SendMouse(&button, QEvent::MouseMove, outside, Qt::NoButton, Qt::NoButton);
        QVERIFY(!button.IsHot());
        SendMouse(&button, QEvent::MouseMove, inside, Qt::NoButton, Qt::NoButton);
        QVERIFY(button.IsHot());
        // Releasing the button over the control clears the hot look, even though the pointer is
        // still inside.
        SendMouse(&button, QEvent::MouseButtonRelease, inside, Qt::LeftButton, Qt::NoButton);
        QVERIFY(!button.IsHot());
        SendMouse(&button, QEvent::MouseMove, inside, Qt::NoButton, Qt::NoButton);
        // The move puts the button back in the hot state, so this check shows that the Leave event
        // on its own clears it.
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&button, &leave);
        QVERIFY(!button.IsHot());
    }

    // The button is rendered before and after it is disabled, and one pixel of the icon is read
    // each time. The enabled pixel must be clearly green, with green more than 40 above red; the
    // disabled pixel must be close to grey, with red and green within 20.
    void iconButtonGreysItsIconWhenDisabled() {
        CXPIconButton button;
        button.resize(27, 26);
        button.SetIcon(LoadIconResource(IDI_START));
        // The probe uses the same placement rule as the button's painting, so it lands on pixel
        // (7, 8) of the 16 pixel icon.
        const QPoint origin = CXPIconButton::IconOrigin(button.rect(), 16, 16);
        // A point inside the green start triangle.
        const QPoint probe = origin + QPoint(7, 8);
        const QColor enabled = button.grab().toImage().pixelColor(probe);
        button.setEnabled(false);
        const QColor disabled = button.grab().toImage().pixelColor(probe);
        QVERIFY2(enabled.green() > enabled.red() + 40, qPrintable(enabled.name()));
        QVERIFY2(std::abs(disabled.green() - disabled.red()) < 20, qPrintable(disabled.name()));
    }

    // When read-only, the edit uses the application's active Base colour in both its disabled and
    // active groups, so it looks like an editable field. Its cursor is an arrow when read-only and
    // an I-beam otherwise.
    void readOnlyEditLooksEditable() {
        CReadOnlyEdit edit;
        edit.SetReadOnly(true);
        QVERIFY(edit.IsReadOnly());
        const QPalette app = QApplication::palette(&edit);
        QCOMPARE(edit.palette().color(QPalette::Disabled, QPalette::Base),
                 app.color(QPalette::Active, QPalette::Base));
        QCOMPARE(edit.palette().color(QPalette::Active, QPalette::Base),
                 app.color(QPalette::Active, QPalette::Base));
        QCOMPARE(edit.cursor().shape(), Qt::ArrowCursor);
        edit.SetReadOnly(false);
        QVERIFY(!edit.IsReadOnly());
        QCOMPARE(edit.cursor().shape(), Qt::IBeamCursor);
        // The style's own read-only change is followed too.
        edit.setReadOnly(true);
        QCOMPARE(edit.cursor().shape(), Qt::ArrowCursor);
    }

    // Focus only moves inside an active window, so the test waits for activation first. It
    // compares a plain QLineEdit in the same window as a control case.
    void readOnlyEditTakesFocusWithoutSelecting() {
        QWidget window;
        auto* pFirst = new QLineEdit(&window);
        auto* pEdit = new CReadOnlyEdit(&window);
        auto* pPlain = new QLineEdit(&window);
        pEdit->move(0, 30);
        pPlain->move(0, 60);
        pEdit->SetReadOnly(true);
        pEdit->setText(QStringLiteral("12"));
        pPlain->setText(QStringLiteral("34"));
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Focus is placed on another edit first, so the tab-reason focus that follows is a real
        // change of focus for the read-only edit.
        pFirst->setFocus();
        pEdit->setFocus(Qt::TabFocusReason);
        QVERIFY(pEdit->hasFocus());
        QVERIFY(!pEdit->hasSelectedText());
        // An ordinary edit selects its text when tabbed into; the read-only one does not.
        pPlain->setFocus(Qt::TabFocusReason);
        QVERIFY(pPlain->hasSelectedText());
    }

    void spinStepsTheBuddyWithinItsRange_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<int>("delta");
        QTest::addColumn<QString>("after");
        QTest::newRow("up") << "7" << 1 << "8";
        QTest::newRow("down") << "7" << -1 << "6";
        QTest::newRow("at the top") << "31" << 1 << "31";
        QTest::newRow("at the bottom") << "1" << -1 << "1";
        // A number outside the range is not taken; the position (0) steps and is held to it.
        QTest::newRow("stored zero, up") << "0" << 1 << "1";
        // The range is 1 to 31. -3 is not taken, so the position 0 steps down to -1 and is held at
        // the bottom value 1.
        QTest::newRow("negative, down") << "-3" << -1 << "1";
        // 99 is above the range and is not taken either, so the step starts from 0 and gives 1,
        // not 31.
        QTest::newRow("beyond, up") << "99" << 1 << "1";
    }
    void spinStepsTheBuddyWithinItsRange() {
        QFETCH(QString, before);
        QFETCH(int, delta);
        QFETCH(QString, after);
        QWidget parent;
        auto* pEdit = new QLineEdit(before, &parent);
        auto* pSpin = new CSpinButtonCtrl(&parent);
        pSpin->SetBuddy(pEdit);
        pSpin->SetRange(1, 31);
        // Step is called directly; the result is read back only from the buddy's text.
        pSpin->Step(delta);
        QCOMPARE(pEdit->text(), after);
    }

    void spinArrowKeysInTheBuddy() {
        QWidget parent;
        auto* pEdit = new QLineEdit(QStringLiteral("5"), &parent);
        auto* pSpin = new CSpinButtonCtrl(&parent);
        pSpin->SetBuddy(pEdit);
        pSpin->SetRange(1, 45);
        QTest::keyClick(pEdit, Qt::Key_Up);
        QCOMPARE(pEdit->text(), QStringLiteral("6"));
        QTest::keyClick(pEdit, Qt::Key_Down);
        QTest::keyClick(pEdit, Qt::Key_Down);
        QCOMPARE(pEdit->text(), QStringLiteral("4"));
        // Once the spin control is disabled, Up in the buddy no longer steps it, and the text
        // stays "4".
        pSpin->setEnabled(false);
        QTest::keyClick(pEdit, Qt::Key_Up);
        QCOMPARE(pEdit->text(), QStringLiteral("4"));
    }

    void spinArrowButtonsStep() {
        QWidget parent;
        auto* pEdit = new QLineEdit(QStringLiteral("44"), &parent);
        auto* pSpin = new CSpinButtonCtrl(&parent);
        pSpin->SetBuddy(pEdit);
        pSpin->SetRange(1, 45);
        pSpin->resize(15, 20);
        // The up arrow is found by its object name, so renaming that child breaks this test.
        auto* pUp = pSpin->findChild<QWidget*>(QStringLiteral("up"));
        QVERIFY(pUp != nullptr);
        QTest::mouseClick(pUp, Qt::LeftButton);
        QTest::mouseClick(pUp, Qt::LeftButton);
        // The first click takes 44 to the top value 45; the second click is held at 45.
        QCOMPARE(pEdit->text(), QStringLiteral("45"));
    }

    void aboutVersionFormat_data() {
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("text");
        QTest::newRow("shipped") << 320 << "3.20";
        QTest::newRow("other") << 415 << "4.15";
        // The version is split into hundreds and a two-digit remainder. 0 gives "0.00", 5 gives
        // "0.05" and 1234 gives "12.34".
        QTest::newRow("none") << 0 << "0.00";
        QTest::newRow("hundredths") << 5 << "0.05";
        QTest::newRow("two digits") << 1234 << "12.34";
    }
    void aboutVersionFormat() {
        QFETCH(int, version);
        QFETCH(QString, text);
        QCOMPARE(CAboutDlg::FormatVersion(version), text);
    }

    void aboutBoxShowsItsTexts() {
        CAboutDlg about;
        // The texts are set before show() so that the labels created for the box already carry
        // them.
        about.m_strVersion = QStringLiteral("3.20");
        about.m_strLegalNotice = QStringLiteral("Copyright notice");
        about.show();
        QCOMPARE(about.windowTitle(), QStringLiteral(" Presendo  -  Server Monitor"));
        QCOMPARE(about.GetDlgItemAs<QLabel>(IDC_ABOUT_VERSION)->text(), QStringLiteral("3.20"));
        QCOMPARE(about.GetDlgItemAs<QLabel>(IDC_ABOUT_LEGAL_NOTICE)->text(),
                 QStringLiteral("Copyright notice"));
        auto* pTitle = about.GetDlgItemAs<QLabel>(IDC_ABOUT_TITLE);
        QCOMPARE(pTitle->text(), QStringLiteral("Presendo Server Monitor"));
        QCOMPARE(pTitle->font().weight(), QFont::Bold);
        QCOMPARE(pTitle->font().pixelSize(), 16);  // 12 points at 96 dots per inch
        // The box has no parent widget, so it opens as a top-level window.
        QVERIFY(about.parentWidget() == nullptr);
        // The box's size is its 237 by 127 template size in dialog units, converted by its own
        // MapDialogRect.
        QCOMPARE(about.size(), about.MapDialogRect(QRect(0, 0, 237, 127)).size());
        // Escape closes the box even though OK has not been pressed.
        QTest::keyClick(&about, Qt::Key_Escape);
        QVERIFY(!about.isVisible());
    }

    // Its OK ends it, clicked, or with Enter or Space while it has the focus; so does Enter with
    // the focus elsewhere, OK being the box's default button.
    void aboutBoxEndsWithItsOkButton_data() {
        QTest::addColumn<int>("how");
        QTest::newRow("click") << 0;
        QTest::newRow("Enter on OK") << 1;
        QTest::newRow("Space on OK") << 2;
        QTest::newRow("Enter elsewhere") << 3;
    }
    void aboutBoxEndsWithItsOkButton() {
        QFETCH(int, how);
        CAboutDlg about;
        QSignalSpy finished(&about, &QDialog::finished);
        about.show();
        about.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&about));
        auto* pOk = about.GetDlgItemAs<QPushButton>(IDOK);
        QVERIFY(pOk != nullptr);
        // OK is not auto-default, so in the last row Enter with the focus elsewhere reaches OK
        // only because it is the box's default button.
        QVERIFY(!pOk->autoDefault());
        switch (how) {
            case 0:
                QTest::mouseClick(pOk, Qt::LeftButton);
                break;
            case 1:
            case 2:
                pOk->setFocus();
                QTest::keyClick(pOk, how == 1 ? Qt::Key_Return : Qt::Key_Space);
                break;
            default:
                about.setFocus();
                QTest::keyClick(&about, Qt::Key_Return);
                break;
        }
        QVERIFY(!about.isVisible());
        QCOMPARE(finished.count(), 1);
        // finished fires exactly once, and its result is Accepted in every row, never Rejected.
        QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
    }

    // The monitor's program file carries the version block that it is released with.
    void programVersionBlock() {
        CVersionInfo info;
        // The test reads the built program at PRESENDO_BIN_DIR, so it needs that file to be built
        // first; GetValue returns std::string values.
        QVERIFY(info.Read(PRESENDO_BIN_DIR "/PresendoServerMonitor"));
        QCOMPARE(info.GetValue("FileDescription"), std::string("Presendo Server Monitor"));
        QCOMPARE(info.GetValue("FileVersion"), std::string("3.2.0.0"));
        QCOMPARE(info.GetValue("ProductVersion"), std::string("3.2.0.0"));
        QCOMPARE(info.GetValue("ProductName"), std::string("Presendo Server Monitor"));
        QCOMPARE(info.GetValue("PrivateBuild"), std::string("32000"));
    }

    void anchorPlacement_data() {
        QTest::addColumn<double>("left");
        QTest::addColumn<double>("right");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRect>("placed");
        const QRect rc(100, 20, 50, 10);
        Q_UNUSED(rc);
        // The template rect is 100,20 at 50 by 10 in a 600 by 300 parent. With the parent 100
        // wider, anchors 1 and 1 move both edges by 100, giving x 200 at the same width.
        QTest::newRow("moves right") << 1.0 << 1.0 << QSize(700, 300) << QRect(200, 20, 50, 10);
        // Anchors 0 and 1 keep the left edge still and move the right edge from 150 to 250, so the
        // width grows to 150.
        QTest::newRow("stretches") << 0.0 << 1.0 << QSize(700, 300) << QRect(100, 20, 150, 10);
        QTest::newRow("stays") << 0.0 << 0.0 << QSize(700, 300) << QRect(100, 20, 50, 10);
        // Here the parent is 100 narrower. The move of -100 would put the left edge at 0, but the
        // expected rect stays where the template placed it.
        QTest::newRow("never below the origin")
            << 1.0 << 1.0 << QSize(500, 250) << QRect(100, 20, 50, 10);
    }
    void anchorPlacement() {
        QFETCH(double, left);
        QFETCH(double, right);
        QFETCH(QSize, size);
        QFETCH(QRect, placed);
        // The second and fourth anchor values are 0 in every row, and each expected rect keeps y
        // 20 and height 10.
        const CAnchorLayout::Anchors anchors{left, 0, right, 0};
        QCOMPARE(CAnchorLayout::Place(QRect(100, 20, 50, 10), anchors, QSize(600, 300), size),
                 placed);
    }

    void baseUnitsAndDialogUnits() {
        const QFont font = CTemplateDialog::MakeDialogFont("Tahoma", 8);
        QCOMPARE(font.pixelSize(), 11);  // 8 points at 96 dots per inch, whole pixels
        const QFontMetrics fm(font);
        const int nLetters = fm.horizontalAdvance(
            QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        const QSize base = CTemplateDialog::ComputeBaseUnits(font);
        // The average letter width is rounded half up by (n / 26 + 1) / 2. For example, 312 pixels
        // of letters gives 312 / 26 = 12, and (12 + 1) / 2 = 6.
        QCOMPARE(base.width(), (nLetters / 26 + 1) / 2);
        QCOMPARE(base.height(), fm.height());

        CAboutDlg about;
        // The about box gets the same base units from its own dialog font as the font built here.
        QCOMPARE(about.GetBaseUnits(), base);
        const int bx = base.width(), by = base.height();
        // muldiv multiplies and rounds half up. With base units 6 by 13, x is (93·6+2)/4 = 140, y
        // is (109·13+4)/8 = 177, width is (50·6+2)/4 = 75 and height is (14·13+4)/8 = 23.
        const auto muldiv = [](int a, int b, int c) { return (a * b + c / 2) / c; };
        // The OK button of the about box: 93, 109, 50, 14 dialog units.
        QCOMPARE(about.GetDlgItem(IDOK)->geometry(), QRect(muldiv(93, bx, 4), muldiv(109, by, 8),
                                                           muldiv(50, bx, 4), muldiv(14, by, 8)));
    }
};

// qExec runs every private slot of the suite with the given command line and returns its result as
// the exit status.
int RunSmallControlsTests(int argc, char** argv) {
    SmallControlsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "SmallControlsTest.moc"
