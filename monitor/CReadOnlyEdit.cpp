// Read-only edit with the look of an editable one.
#include "monitor/CReadOnlyEdit.h"

#include <QApplication>
#include <QFocusEvent>

CReadOnlyEdit::CReadOnlyEdit(QWidget* pParent) : QLineEdit(pParent) {
    ApplyLook();
}

void CReadOnlyEdit::SetReadOnly(bool bReadOnly) {
    setReadOnly(bReadOnly);
    ApplyLook();
}

void CReadOnlyEdit::ApplyLook() {
    m_bApplying = true;
    if (isReadOnly()) {
        // The window colours of an editable field, also in the disabled colour group: only the
        // text of a disabled field turns grey, as it does for any edit.
        const QPalette app = QApplication::palette(this);
        QPalette pal = app;
        for (QPalette::ColorGroup group :
             {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            pal.setColor(group, QPalette::Base, app.color(QPalette::Active, QPalette::Base));
        }
        pal.setColor(QPalette::Active, QPalette::Text, app.color(QPalette::Active, QPalette::Text));
        pal.setColor(QPalette::Inactive, QPalette::Text,
                     app.color(QPalette::Active, QPalette::Text));
        setPalette(pal);
        setCursor(Qt::ArrowCursor);
    } else {
        setPalette(QPalette());
        setCursor(Qt::IBeamCursor);
    }
    m_bApplying = false;
}

void CReadOnlyEdit::focusInEvent(QFocusEvent* pEvent) {
    if (isReadOnly()) {
        // No caret and no select-all on tabbing in: the field only takes the focus.
        QWidget::focusInEvent(pEvent);
        return;
    }
    QLineEdit::focusInEvent(pEvent);
}

void CReadOnlyEdit::changeEvent(QEvent* pEvent) {
    QLineEdit::changeEvent(pEvent);
    if (pEvent->type() == QEvent::ReadOnlyChange && !m_bApplying) {
        ApplyLook();
    }
}
