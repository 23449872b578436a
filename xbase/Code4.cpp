// The engine context: construction, its I/O threads, and closing its tables.
#include "xbase/Code4.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "xbase/Code4Impl.h"
#include "xbase/ErrorLocations.h"
#include "xbase/FileOps.h"

namespace loc = xb::loc;

namespace {

// How long a sync batch collects writes before it syncs them.
constexpr std::chrono::milliseconds kSyncBatchDelay{5};

}  // namespace

Code4::Code4() : m_impl(std::make_unique<Impl>()) {}

Code4::~Code4() {
    code4initUndo(this);
}

int Code4::init() {
    if (!m_impl->m_writeThread.Start() || !m_impl->m_readThread.Start()) {
        m_impl->m_writeThread.Stop();
        m_impl->m_readThread.Stop();
        return error4(this, XB_ERR_MEMORY, loc::kContextInit);
    }
    errorCode = 0;
    return 0;
}

int code4closeAll(Code4* c4) {
    if (c4 == nullptr)
        return error4(nullptr, XB_ERR_NULL_HANDLE, loc::kContextCloseAllNull);
    int rc = 0;
    for (std::unique_ptr<Data4>& d4 : c4->m_impl->RemoveAll()) {
        const int closed = d4->Close();
        if (rc == 0)
            rc = closed;
    }
    c4->m_impl->m_parked.Clear();
    return rc;
}

int code4initUndo(Code4* c4) {
    if (c4 == nullptr)
        return error4(nullptr, XB_ERR_NULL_HANDLE, loc::kContextInitUndoNull);
    const int rc = code4closeAll(c4);
    c4->m_impl->m_writeThread.Stop();
    c4->m_impl->m_readThread.Stop();
    return rc;
}

Data4* Code4::Impl::Add(std::unique_ptr<Data4> d4) {
    std::lock_guard lock(m_tablesMutex);
    m_tables.push_back(std::move(d4));
    return m_tables.back().get();
}

std::unique_ptr<Data4> Code4::Impl::Remove(Data4* d4) {
    std::lock_guard lock(m_tablesMutex);
    auto it = std::find_if(m_tables.begin(), m_tables.end(),
                           [d4](const std::unique_ptr<Data4>& p) { return p.get() == d4; });
    if (it == m_tables.end())
        return nullptr;
    std::unique_ptr<Data4> owned = std::move(*it);
    m_tables.erase(it);
    return owned;
}

std::vector<std::unique_ptr<Data4>> Code4::Impl::RemoveAll() {
    std::lock_guard lock(m_tablesMutex);
    return std::exchange(m_tables, {});
}

void Code4::Impl::PostSync(int fd) {
    if (!m_writeThread.IsRunning())
        return;
    struct stat st {};
    if (xbFileOps().fstat(fd, &st) != 0)
        return;
    PostSync(fd, st.st_dev, st.st_ino);
}

void Code4::Impl::PostSync(int fd, dev_t dev, ino_t ino) {
    if (!m_writeThread.IsRunning())
        return;
    const std::pair<dev_t, ino_t> key{dev, ino};
    std::lock_guard lock(m_syncMutex);
    if (m_syncPending.count(key) != 0)
        return;  // the batch that will cover these writes too has not started yet
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0)
        return;
    m_syncPending.emplace(key, xb::CFileHandle(dup));
    if (m_syncPending.size() == 1 && !m_writeThread.Post([this] { SyncBatch(); }))
        m_syncPending.clear();
}

void Code4::Impl::SyncBatch() {
    // The writes of the next few milliseconds join this batch: under a steady load a file is
    // synced once per batch rather than once per operation.
    std::this_thread::sleep_for(kSyncBatchDelay);
    std::map<std::pair<dev_t, ino_t>, xb::CFileHandle> batch;
    {
        // Taken off before the syncs start, so that writes made meanwhile start another batch.
        std::lock_guard lock(m_syncMutex);
        batch.swap(m_syncPending);
    }
    for (auto& [key, file] : batch)
        xbFileOps().fsync(file.Get());
}

void Code4::Impl::PostReadAhead(int fd, off_t offset, size_t length) {
    if (!m_readThread.IsRunning())
        return;
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0)
        return;
    if (!m_readThread.Post([dup, offset, length] {
            ::posix_fadvise(dup, offset, static_cast<off_t>(length), POSIX_FADV_WILLNEED);
            xbFileOps().close(dup);
        }))
        xbFileOps().close(dup);
}
