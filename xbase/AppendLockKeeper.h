// The append lock that a table of the context keeps after its append or its open, and the rule
// that keeps it from blocking the context's own tables.
//
// What a caller gets: at most one table of a context keeps the append lock at a time, and before
// any table of the context asks for a lock (Yield), the keeper, unless it is the table asking,
// has given the lock back. So a table never waits on a lock held by its own context, whatever
// order the calls of its tables come in.
#pragma once

class Data4;

namespace xb {

class CAppendLockKeeper {
public:
    // d4 keeps the append lock it holds; a keeper before it gives its lock back first.
    void Keep(Data4* d4);
    // The keeper, unless it is asking, gives its append lock back.
    void Yield(const Data4* asking);
    // d4 no longer holds the append lock (it gave it back, or it went with its other locks).
    void Forget(const Data4* d4) {
        if (m_keeper == d4)
            m_keeper = nullptr;
    }

private:
    Data4* m_keeper = nullptr;
};

}  // namespace xb
