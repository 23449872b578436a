// Status list with a horizontal scroll range that grows to its widest line.
#include "monitor/CHorzListBox.h"

#include <QFontMetrics>
#include <QScrollBar>

#include <algorithm>

CHorzListBox::CHorzListBox(QWidget* pParent) : QListWidget(pParent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setTextElideMode(Qt::ElideNone);
    setWordWrap(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Every line is one row of the same font: the view lays the list out without measuring
    // each line again, so that adding lines costs the same however long the list is.
    setUniformItemSizes(true);
}

int CHorzListBox::InsertString(int nIndex, const QString& strText) {
    const int nCount = count();
    if (nIndex < -1 || nIndex > nCount) {
        return -1;
    }
    const int nAt = nIndex == -1 ? nCount : nIndex;
    insertItem(nAt, strText);
    UpdateExtent(strText);
    return nAt;
}

int CHorzListBox::AddStrings(const QStringList& lines) {
    if (lines.isEmpty()) {
        return -1;
    }
    addItems(lines);
    for (const QString& strText : lines) {
        UpdateExtent(strText);
    }
    return count() - 1;
}

int CHorzListBox::ResetContent() {
    clear();
    m_nMaxExtent = 0;
    return 0;
}

QString CHorzListBox::GetText(int nIndex) const {
    const QListWidgetItem* pItem = item(nIndex);
    return pItem != nullptr ? pItem->text() : QString();
}

void CHorzListBox::SetTopIndex(int nIndex) {
    if (QListWidgetItem* pItem = item(nIndex)) {
        scrollToItem(pItem, QAbstractItemView::PositionAtTop);
    }
}

int CHorzListBox::GetTopIndex() const {
    const QModelIndex index = indexAt(QPoint(1, 1));
    return index.isValid() ? index.row() : 0;
}

void CHorzListBox::UpdateExtent(const QString& strText) {
    const int nWidth = fontMetrics().horizontalAdvance(strText) + 3 * frameWidth();
    if (nWidth > m_nMaxExtent) {
        m_nMaxExtent = nWidth;
        m_nHorizontalExtent = nWidth;
        updateGeometries();
    }
}

void CHorzListBox::updateGeometries() {
    QListWidget::updateGeometries();
    // The scroll range is our extent, not the view's own measure of its items, so that it
    // survives an emptied list until the next line and never follows narrower lines.
    QScrollBar* pBar = horizontalScrollBar();
    const int nPage = viewport()->width();
    const int nRange = std::max(0, m_nHorizontalExtent - nPage);
    // Whether the bar shows follows our range too. Left "as needed", the view would show or
    // hide it by its own measure while laying out, our range would flip it back, and every flip
    // resizes the viewport, which runs this again from inside it: where the two measures
    // disagree (a line about as wide as the list) that recursion ran until the stack overflowed.
    // Showing the bar only narrows the viewport's height (and so, with the vertical bar, maybe
    // its width), which only widens the range, so the policy settles at once.
    const Qt::ScrollBarPolicy policy = nRange > 0 ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    if (horizontalScrollBarPolicy() != policy) {
        setHorizontalScrollBarPolicy(policy);
    }
    pBar->setPageStep(nPage);
    pBar->setSingleStep(std::max(1, fontMetrics().averageCharWidth()));
    pBar->setRange(0, nRange);
}
