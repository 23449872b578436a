// The context's kept append lock: the keeper gives it back when another table asks for a lock.
#include "xbase/AppendLockKeeper.h"

#include "xbase/Data4.h"

namespace xb {

void CAppendLockKeeper::Keep(Data4* d4) {
    Yield(d4);
    m_keeper = d4;
}

void CAppendLockKeeper::Yield(const Data4* asking) {
    if (m_keeper != nullptr && m_keeper != asking)
        m_keeper->ReleaseKeptAppend(true);
}

}  // namespace xb
