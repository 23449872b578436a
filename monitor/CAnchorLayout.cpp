// Anchor layout.
#include "monitor/CAnchorLayout.h"

#include <algorithm>
#include <cmath>

void CAnchorLayout::Add(QWidget* pWidget, const QRect& rcAtOrigin, const Anchors& anchors) {
    m_entries.push_back({pWidget, rcAtOrigin, anchors});
}

QRect CAnchorLayout::Place(const QRect& rcAtOrigin, const Anchors& anchors, const QSize& origin,
                           const QSize& size) {
    // The growth is clamped at zero, so a client smaller than the origin places every control
    // exactly at its origin rectangle.
    const int dx = std::max(0, size.width() - origin.width());
    const int dy = std::max(0, size.height() - origin.height());
    const auto shift = [](double factor, int delta) {
        return static_cast<int>(std::lround(factor * delta));
    };
    const int left = rcAtOrigin.left() + shift(anchors.left, dx);
    const int top = rcAtOrigin.top() + shift(anchors.top, dy);
    // Exclusive right and bottom edges, so that a control keeps its exact size.
    const int right = rcAtOrigin.left() + rcAtOrigin.width() + shift(anchors.right, dx);
    const int bottom = rcAtOrigin.top() + rcAtOrigin.height() + shift(anchors.bottom, dy);
    // If an anchor moves the left or top edge further than the opposite edge, the size is clamped
    // to zero rather than going negative.
    return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

void CAnchorLayout::Apply(const QSize& size) const {
    for (const Entry& entry : m_entries) {
        // The QPointer is null once its control has been destroyed, and such an entry is skipped.
        if (entry.pWidget) {
            entry.pWidget->setGeometry(Place(entry.rcAtOrigin, entry.anchors, m_origin, size));
        }
    }
}
