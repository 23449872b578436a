// Up-down control with a buddy edit.
#include "monitor/CSpinButtonCtrl.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>

#include <algorithm>

CSpinButtonCtrl::CSpinButtonCtrl(QWidget* pParent)
    : QWidget(pParent), m_pUp(new QToolButton(this)), m_pDown(new QToolButton(this)) {
    for (QToolButton* pButton : {m_pUp, m_pDown}) {
        // With auto-repeat, holding a button down keeps emitting clicked, one step each time.
        pButton->setAutoRepeat(true);
        // The buttons never take the focus, so clicking them leaves the caret in the buddy.
        pButton->setFocusPolicy(Qt::NoFocus);
        pButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    }
    m_pUp->setArrowType(Qt::UpArrow);
    m_pDown->setArrowType(Qt::DownArrow);
    m_pUp->setObjectName(QStringLiteral("up"));
    m_pDown->setObjectName(QStringLiteral("down"));
    connect(m_pUp, &QToolButton::clicked, this, [this] { Step(+1); });
    connect(m_pDown, &QToolButton::clicked, this, [this] { Step(-1); });
}

void CSpinButtonCtrl::SetBuddy(QLineEdit* pBuddy) {
    // The old buddy loses the filter, so its arrow keys stop stepping this control.
    if (m_pBuddy) {
        m_pBuddy->removeEventFilter(this);
    }
    m_pBuddy = pBuddy;
    if (m_pBuddy) {
        m_pBuddy->installEventFilter(this);
    }
}

void CSpinButtonCtrl::SetRange(int nLower, int nUpper) {
    m_nLower = nLower;
    m_nUpper = nUpper;
}

void CSpinButtonCtrl::Step(int nDelta) {
    // The range may be given reversed. With SetRange(10, 0), nLow is 0, nHigh is 10 and nDirection
    // is -1, so Step(+1) from 5 gives 4, towards nUpper.
    const int nLow = std::min(m_nLower, m_nUpper), nHigh = std::max(m_nLower, m_nUpper);
    if (m_pBuddy) {
        bool ok = false;
        const int nValue = m_pBuddy->text().trimmed().toInt(&ok);
        // A number that does not parse, or lies outside the range, is ignored, and stepping goes
        // on from the last position.
        if (ok && nValue >= nLow && nValue <= nHigh) {
            m_nPos = nValue;
        }
    }
    const int nDirection = m_nLower <= m_nUpper ? 1 : -1;
    // At the bound the position stays put: with range 0..100 and position 100, Step(+1) writes 100
    // again.
    m_nPos = std::clamp(m_nPos + nDelta * nDirection, nLow, nHigh);
    if (m_pBuddy) {
        m_pBuddy->setText(QString::number(m_nPos));
    }
}

bool CSpinButtonCtrl::eventFilter(QObject* pWatched, QEvent* pEvent) {
    // The event type is looked at first: the buddy also sends events while it is being
    // destroyed, and then it is no longer an edit.
    if (pEvent->type() == QEvent::KeyPress && pWatched == m_pBuddy.data() && isEnabled()) {
        const auto* pKey = static_cast<QKeyEvent*>(pEvent);
        if (pKey->key() == Qt::Key_Up || pKey->key() == Qt::Key_Down) {
            Step(pKey->key() == Qt::Key_Up ? +1 : -1);
            // Returning true consumes the key, so the edit does not handle it as well.
            return true;
        }
    }
    return QWidget::eventFilter(pWatched, pEvent);
}

void CSpinButtonCtrl::resizeEvent(QResizeEvent*) {
    // With an odd height the down button gets the extra pixel: for a height of 23, up is 11 high
    // and down is 12.
    const int nHalf = height() / 2;
    m_pUp->setGeometry(0, 0, width(), nHalf);
    m_pDown->setGeometry(0, nHalf, width(), height() - nHalf);
}

QSize CSpinButtonCtrl::sizeHint() const {
    return {16, 22};
}
