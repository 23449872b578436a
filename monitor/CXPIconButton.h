// The start/stop button: a push button that draws the style's push-button face itself, in the
// pressed, disabled, hot, focused or normal state, with its icon centred and greyed while the
// button is disabled.
#pragma once

#include <QIcon>
#include <QPushButton>

class CXPIconButton : public QPushButton {
    Q_OBJECT

public:
    explicit CXPIconButton(QWidget* pParent = nullptr);

    // Gives the button the icon it draws from now on and returns the one it held before.
    QIcon SetIcon(const QIcon& icon);
    QIcon GetButtonIcon() const { return m_hButtonIcon; }

    // The mouse is over the button (hot tracking).
    bool IsHot() const { return m_bHot; }

    // Where DrawItem puts the icon's top-left corner in a button rectangle: centred, with the
    // one-pixel nudges that keep a too-narrow or too-tall button's icon off its left and top edge.
    static QPoint IconOrigin(const QRect& rcItem, int cxIcon, int cyIcon);

    // Size at which the icon is drawn, in device-independent pixels.
    static constexpr int kIconSize = 16;

protected:
    void paintEvent(QPaintEvent* pEvent) override;
    void mouseMoveEvent(QMouseEvent* pEvent) override;
    void mouseReleaseEvent(QMouseEvent* pEvent) override;
    void enterEvent(QEnterEvent* pEvent) override;
    void leaveEvent(QEvent* pEvent) override;

private:
    void SetHot(bool bHot);

    QIcon m_hButtonIcon;
    int m_cxIcon = kIconSize;
    int m_cyIcon = kIconSize;
    bool m_bHot = false;
};
