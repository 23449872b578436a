// A small anchor layout: each registered control keeps its template rectangle and moves each of
// its four edges by a factor of the window's growth beyond its size at set-up (left/right by the
// width gained, top/bottom by the height gained). Controls not registered stay where they are.
#pragma once

#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <vector>

class CAnchorLayout {
public:
    struct Anchors {
        double left, top, right, bottom;
    };
    // Moves with the right edge, keeping its size.
    static constexpr Anchors kMoveRight{1, 0, 1, 0};
    // Keeps its left edge and stretches with the right edge.
    static constexpr Anchors kStretchRight{0, 0, 1, 0};

    // The client size against which growth is measured (the template's size).
    void SetOrigin(const QSize& size) { m_origin = size; }
    QSize GetOrigin() const { return m_origin; }

    // Registers a control with its rectangle at the origin size.
    void Add(QWidget* pWidget, const QRect& rcAtOrigin, const Anchors& anchors);

    // Places every registered control for the given client size; a size smaller than the
    // origin counts as the origin (the window is never narrower or lower than its template).
    void Apply(const QSize& size) const;

    // Where a control goes for the given client size.
    static QRect Place(const QRect& rcAtOrigin, const Anchors& anchors, const QSize& origin,
                       const QSize& size);

private:
    struct Entry {
        QPointer<QWidget> pWidget;
        QRect rcAtOrigin;
        Anchors anchors;
    };
    QSize m_origin;
    std::vector<Entry> m_entries;
};
