// The in-memory department record: setters that trim the name and stamp the change time.
#include "server/data/CDepartment.h"

#include "server/data/BoardText.h"
#include "server/data/RecordClock.h"

void CDepartment::SetName(const std::string& strName) {
    m_strName = TrimText(strName);
    m_tLastModified = GetRecordTime();
}

void CDepartment::SetId(int32_t nId) {
    m_nId = nId;
    m_tLastModified = GetRecordTime();
}

void CDepartment::SetDeleted() {
    m_bDeleted = 1;
    m_tLastModified = GetRecordTime();
}
