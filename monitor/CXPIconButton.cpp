// The start/stop button's own drawing and hot tracking.
#include "monitor/CXPIconButton.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

// Mouse tracking makes mouseMoveEvent arrive even with no button held, which the hot tracking in
// mouseMoveEvent relies on; WA_Hover asks the style for hover repaints too.
CXPIconButton::CXPIconButton(QWidget* pParent) : QPushButton(pParent) {
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
}

// Each new icon is drawn at kIconSize by kIconSize, whatever size the icon holds, and the button
// repaints at once.
QIcon CXPIconButton::SetIcon(const QIcon& icon) {
    QIcon previous = m_hButtonIcon;
    m_hButtonIcon = icon;
    m_cxIcon = kIconSize;
    m_cyIcon = kIconSize;
    update();
    return previous;
}

// With a 16 by 16 icon in a 27 by 24 rectangle at the origin, a is 0 and b is 1, so x = (27 - 16)
// / 2 = 5 and y = 1 + (24 - 16 - 1) / 2 = 4.
QPoint CXPIconButton::IconOrigin(const QRect& rcItem, int cxIcon, int cyIcon) {
    // Windows-style rectangle: right and bottom are exclusive.
    const int left = rcItem.left(), top = rcItem.top();
    const int right = left + rcItem.width(), bottom = top + rcItem.height();
    const int a = rcItem.width() < cxIcon ? 1 : 0;
    const int b = rcItem.height() > cyIcon ? 1 : 0;
    // Integer division truncates towards zero, as the placement rule asks.
    const int x = (left + a) + (right - cxIcon - (left + a)) / 2;
    const int y = (top + b) + (bottom - cyIcon - (top + b)) / 2;
    return {x, y};
}

void CXPIconButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    option.icon = QIcon();

    // One state, chosen in this order: pressed, disabled, hot, focused (defaulted), normal.
    option.state &= ~(QStyle::State_Sunken | QStyle::State_MouseOver | QStyle::State_HasFocus |
                      QStyle::State_Raised);
    // Only the first matching case applies, so a pressed button never shows hot, and a disabled
    // one is drawn raised without hover or focus.
    if (isDown()) {
        option.state |= QStyle::State_Sunken;
    } else if (!isEnabled()) {
        option.state |= QStyle::State_Raised;
    } else if (m_bHot) {
        option.state |= QStyle::State_MouseOver | QStyle::State_Raised;
    } else if (hasFocus()) {
        option.state |= QStyle::State_HasFocus | QStyle::State_Raised;
        // The default-button feature makes the style draw its default ring around the focused
        // button.
        option.features |= QStyleOptionButton::DefaultButton;
    } else {
        option.state |= QStyle::State_Raised;
    }
    painter.drawControl(QStyle::CE_PushButtonBevel, option);

    // The icon goes on after the bevel so the face does not cover it.
    if (!m_hButtonIcon.isNull()) {
        const QPoint origin = IconOrigin(rect(), m_cxIcon, m_cyIcon);
        const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
        const QPixmap pixmap = m_hButtonIcon.pixmap(QSize(m_cxIcon, m_cyIcon), mode);
        painter.drawPixmap(origin, pixmap);
    }

    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        // The focus rectangle sits 3 pixels inside each edge so it stays clear of the bevel.
        focus.rect = rect().adjusted(3, 3, -3, -3);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

// Repaints only when the hot state actually changes, so repeated mouse moves cost nothing.
void CXPIconButton::SetHot(bool bHot) {
    if (bHot != m_bHot) {
        m_bHot = bHot;
        update();
    }
}

// While the left button is held, the hot state is left as it is, so dragging in or out does not
// relight the face.
void CXPIconButton::mouseMoveEvent(QMouseEvent* pEvent) {
    if (!(pEvent->buttons() & Qt::LeftButton)) {
        SetHot(rect().contains(pEvent->position().toPoint()));
    }
    QPushButton::mouseMoveEvent(pEvent);
}

void CXPIconButton::mouseReleaseEvent(QMouseEvent* pEvent) {
    // A left release clears the hot state, so the button shows normal or focused after a click
    // until the mouse moves again.
    if (pEvent->button() == Qt::LeftButton && m_bHot) {
        SetHot(false);
    }
    QPushButton::mouseReleaseEvent(pEvent);
}

void CXPIconButton::enterEvent(QEnterEvent* pEvent) {
    if (!(pEvent->buttons() & Qt::LeftButton)) {
        SetHot(true);
    }
    QPushButton::enterEvent(pEvent);
}

void CXPIconButton::leaveEvent(QEvent* pEvent) {
    SetHot(false);
    QPushButton::leaveEvent(pEvent);
}
