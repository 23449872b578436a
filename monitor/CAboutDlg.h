// The about box (template 135): the program's title, its legal notice and its version number.
#pragma once

#include <QString>

#include "monitor/CTemplateDialog.h"

class CAboutDlg : public CTemplateDialog {
    Q_OBJECT

public:
    // The about box has no owner window, so it has a taskbar entry of its own, also while the
    // main window is hidden in the tray.
    CAboutDlg();

    QString m_strVersion;      // text of static 1005
    QString m_strLegalNotice;  // text of static 1012

    // The version as the about box shows it: the stored version (file version times 100) as a
    // "%2.2f" number of hundredths: 320 gives "3.20".
    static QString FormatVersion(int nVersion);

protected:
    bool OnInitDialog() override;
    void DoDataExchange(bool bSaveAndValidate) override;
};
