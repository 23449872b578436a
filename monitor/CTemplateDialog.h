// A dialog built from a dialog template: its controls are created in template order, named by
// their resource names, placed by converting dialog units through the base units of the
// template's font, and exchange their values with members as the derived dialog's
// DoDataExchange says.
#pragma once

#include <QDialog>
#include <QFont>
#include <QRect>

#include <cstdint>
#include <map>

#include "monitor/DialogTemplates.h"

class CTemplateDialog : public QDialog {
    Q_OBJECT

public:
    CTemplateDialog(const DialogTemplate& tmpl, QWidget* pParent);

    // The control of the given id, or nullptr.
    QWidget* GetDlgItem(int nId) const;
    template <class T>
    T* GetDlgItemAs(int nId) const {
        return qobject_cast<T*>(GetDlgItem(nId));
    }

    // Dialog units to pixels of this dialog (each of x, y, width and height converted alone,
    // rounded, as the dialog manager does).
    QRect MapDialogRect(const QRect& rcUnits) const;
    // Horizontal and vertical base units of the dialog font.
    QSize GetBaseUnits() const { return m_baseUnits; }
    // Where the template placed a control, in pixels; an empty rectangle for an unknown id.
    QRect GetTemplateRect(int nId) const;

    // The base units of a font: the average width of the 52 letters, rounded up from half, and
    // the font's height; one horizontal dialog unit is a quarter of the first, one vertical unit
    // an eighth of the second.
    static QSize ComputeBaseUnits(const QFont& font);
    // The template's font: the face when the system has it, else the nearest fallback of ours,
    // at the template's point size in whole pixels.
    static QFont MakeDialogFont(const char* pszFace, int nPointSize);

    // Moves member values into the controls (false) or control values into the members (true).
    void UpdateData(bool bSaveAndValidate);

    // Shows the dialog and runs an event loop until the dialog ends (done, accept, reject) and
    // returns its result. Unlike QDialog::exec, hiding the dialog does not end it, so a dialog
    // that hides into the tray keeps running.
    int DoModal();

    // Showing the dialog for the first time runs OnInitDialog before it appears.
    void setVisible(bool bVisible) override;

protected:
    // Runs once, just before the dialog is first shown. Returns true when the first control in
    // the tab order should take the focus.
    virtual bool OnInitDialog();
    virtual void DoDataExchange(bool bSaveAndValidate);
    // Enter presses the focused push button, else the template's default button (when it has
    // one); no other key changes.
    void keyPressEvent(QKeyEvent* pEvent) override;

    // Check box <-> 32-bit flag (non-zero checks the box; reading gives 1 or 0).
    void DDX_Check(bool bSave, int nId, int32_t& nValue);
    // Edit <-> signed number as decimal text; text that is no number leaves the member alone.
    void DDX_Text(bool bSave, int nId, int32_t& nValue);
    // Edit <-> text.
    void DDX_Text(bool bSave, int nId, QString& strValue);

private:
    QWidget* CreateControl(const ControlTemplate& ctl, QWidget* pPrevious);

    const DialogTemplate& m_tmpl;
    QSize m_baseUnits;
    std::map<int, QWidget*> m_items;
    std::map<int, QRect> m_templateRects;
    bool m_bInitDone = false;
};
