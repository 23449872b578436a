// About box.
#include "monitor/CAboutDlg.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <cmath>
#include <cstdio>

#include "monitor/MonitorResources.h"

CAboutDlg::CAboutDlg() : CTemplateDialog(g_tmplAboutBox, nullptr) {
    // Caption, system menu and a modal frame: no resizing, no minimise or maximise.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(size());
}

QString CAboutDlg::FormatVersion(int nVersion) {
    char text[32];
    // Width 2 is only a minimum, so 5 gives "0.05" and 12345 gives "123.45"; 32 bytes hold the
    // text of any int divided by 100.
    std::snprintf(text, sizeof(text), "%2.2f", nVersion / 100.0);
    return QString::fromLatin1(text);
}

void CAboutDlg::DoDataExchange(bool bSave) {
    DDX_Text(bSave, IDC_ABOUT_VERSION, m_strVersion);
    DDX_Text(bSave, IDC_ABOUT_LEGAL_NOTICE, m_strLegalNotice);
}

bool CAboutDlg::OnInitDialog() {
    CTemplateDialog::OnInitDialog();

    // Centre on the screen.
    if (const QScreen* pScreen = screen()) {
        // The dialog's current rectangle is moved so that its centre meets the centre of its
        // screen's available area, keeping its size.
        QRect rc = geometry();
        rc.moveCenter(pScreen->availableGeometry().center());
        move(rc.topLeft());
    }

    // The title in 12-point bold.
    if (auto* pTitle = GetDlgItemAs<QLabel>(IDC_ABOUT_TITLE)) {
        // The families are listed in order of preference, so the first one that is installed is
        // used.
        QFont title;
        title.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                           QStringLiteral("Nimbus Sans"), QStringLiteral("DejaVu Sans")});
        // Used when no primary screen exists.
        double dpi = 96.0;
        if (const QScreen* pScreen = QGuiApplication::primaryScreen()) {
            dpi = pScreen->logicalDotsPerInchY();
        }
        // Points to pixels: 12 pt at 96 dpi gives 16 px, and at 120 dpi gives 20 px, rounded to
        // the nearest pixel.
        title.setPixelSize(static_cast<int>(std::lround(12 * dpi / 72.0)));
        title.setWeight(QFont::Bold);
        pTitle->setFont(title);
    }

    setWindowIcon(LoadIconResource(IDR_MAINFRAME));
    return false;
}
