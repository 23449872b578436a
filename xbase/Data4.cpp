// An open table: the object itself, its memo file's name and its fields by name. The rest of
// its members are in Data4Open.cpp (open, close, reopen), Data4Create.cpp, Data4Records.cpp (the
// record life cycle, appends, deferred changes), Data4Locks.cpp and Data4Pack.cpp.
#include "xbase/Data4.h"

#include <strings.h>

#include "xbase/ErrorLocations.h"
#include "xbase/TableFormat.h"

using namespace xb;

Data4::Data4(Code4* c4, std::string path, bool bExclusive)
    : m_c4(c4), m_strPath(std::move(path)), m_bExclusive(bExclusive) {}

Data4::~Data4() {
    // An open that failed half-way: background jobs may hold duplicates of the descriptor, which
    // would keep its locks alive.
    if (m_file.IsOpen())
        UnlockAll();
}

bool Data4::Deleted() const {
    return m_record[0] == kRecordDeleted;
}

std::string Data4::MemoPath() const {
    const size_t slash = m_strPath.rfind('/');
    const size_t dot = m_strPath.rfind('.');
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    if (!hasExt)
        return m_strPath + ".fpt";
    const std::string ext = m_strPath.substr(dot + 1);
    if (ext == "WDB")
        return m_strPath.substr(0, dot) + ".WDM";
    if (strcasecmp(ext.c_str(), "wdb") == 0)
        return m_strPath.substr(0, dot) + ".wdm";
    return m_strPath.substr(0, dot) + ".fpt";
}

Field4* Data4::FieldByName(const char* name) {
    if (name != nullptr) {
        for (size_t i = 0; i < m_layout.fields.size(); ++i) {
            if (strcasecmp(m_layout.fields[i].name.c_str(), name) == 0)
                return m_fieldHandles[i].get();
        }
    }
    error4(m_c4, XB_ERR_FIELD_NAME, loc::kTableFieldName, m_strPath.c_str(), name);
    return nullptr;
}
