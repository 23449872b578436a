// The layout of a table as its header gives it.
#include "xbase/TableLayout.h"

namespace xb {

bool TableLayout::SameShape(const TableLayout& other) const {
    // The header length may differ: a pack writes a table of the older layout anew without its
    // backlink area, and the records keep their shape.
    if (recordLength != other.recordLength || fields.size() != other.fields.size())
        return false;
    for (size_t i = 0; i < fields.size(); ++i) {
        const FieldInfo4& a = fields[i];
        const FieldInfo4& b = other.fields[i];
        if (a.name != b.name || a.type != b.type || a.offset != b.offset || a.width != b.width)
            return false;
    }
    return true;
}

}  // namespace xb
