// The day-count edits: while read-only they look like an ordinary editable field (window
// background, window text), show the arrow cursor and never show a caret; while not read-only
// they behave as a normal edit.
#pragma once

#include <QLineEdit>

class CReadOnlyEdit : public QLineEdit {
    Q_OBJECT

public:
    explicit CReadOnlyEdit(QWidget* pParent = nullptr);

    bool IsReadOnly() const { return isReadOnly(); }
    // Sets or clears the read-only style and the look that goes with it.
    void SetReadOnly(bool bReadOnly);

protected:
    void focusInEvent(QFocusEvent* pEvent) override;
    void changeEvent(QEvent* pEvent) override;

private:
    void ApplyLook();

    bool m_bApplying = false;
};
