// The status list: a list of text lines whose horizontal scroll range follows the widest line
// added since it was last emptied (it never shrinks on its own).
#pragma once

#include <QListWidget>

class CHorzListBox : public QListWidget {
    Q_OBJECT

public:
    explicit CHorzListBox(QWidget* pParent = nullptr);

    // Inserts the line at nIndex (-1: at the end) and returns its index, or -1 when nIndex lies
    // beyond the end (nothing inserted, nothing measured).
    int InsertString(int nIndex, const QString& strText);
    // Appends the lines at the end in one insertion, each measured as InsertString measures
    // it; returns the index of the last one, or -1 when there are none.
    int AddStrings(const QStringList& lines);
    // Empties the list and forgets the widest line; the scroll range stays as it is until the
    // next line sets it afresh. Returns 0.
    int ResetContent();

    int GetCount() const { return count(); }
    QString GetText(int nIndex) const;
    // Scrolls so that the line is the top line, or as far as the list scrolls.
    void SetTopIndex(int nIndex);
    int GetTopIndex() const;

    // The widest line measured since the last ResetContent, plus three frame widths; 0 after it.
    int GetMaxExtent() const { return m_nMaxExtent; }
    // The width in pixels that the horizontal scroll bar covers.
    int GetHorizontalExtent() const { return m_nHorizontalExtent; }

protected:
    void updateGeometries() override;

private:
    void UpdateExtent(const QString& strText);

    int m_nMaxExtent = 0;
    int m_nHorizontalExtent = 0;
};
