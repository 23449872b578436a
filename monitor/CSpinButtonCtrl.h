// An up-down control: two arrow buttons beside a buddy edit that step the number in the edit
// within a range; the up and down arrow keys in the buddy step it too.
#pragma once

#include <QPointer>
#include <QWidget>

class QLineEdit;
class QToolButton;

class CSpinButtonCtrl : public QWidget {
    Q_OBJECT

public:
    explicit CSpinButtonCtrl(QWidget* pParent = nullptr);

    // The edit whose number this control sets. The buddy must outlive the control or be
    // destroyed with the same parent.
    void SetBuddy(QLineEdit* pBuddy);
    QLineEdit* GetBuddy() const { return m_pBuddy; }

    // Bounds of the position; up steps towards nUpper.
    void SetRange(int nLower, int nUpper);
    int GetLower() const { return m_nLower; }
    int GetUpper() const { return m_nUpper; }
    int GetPos() const { return m_nPos; }

    // One step up (+1) or down (-1): the position is first taken from the buddy's number when
    // that number lies within the range, then stepped and held to the range, then written into
    // the buddy.
    void Step(int nDelta);

    QSize sizeHint() const override;

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;
    void resizeEvent(QResizeEvent* pEvent) override;

private:
    QPointer<QLineEdit> m_pBuddy;
    QToolButton* m_pUp;
    QToolButton* m_pDown;
    int m_nLower = 0;
    int m_nUpper = 100;
    int m_nPos = 0;
};
