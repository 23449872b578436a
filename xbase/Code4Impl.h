// The engine context's own state: its open tables and its two background I/O threads.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "xbase/AppendLockKeeper.h"
#include "xbase/Code4.h"
#include "xbase/Data4.h"
#include "xbase/FileHandle.h"
#include "xbase/IoThread.h"
#include "xbase/ParkedTables.h"

struct Code4::Impl {
    // The open tables; the mutex guards the list only, never an operation on a table.
    std::mutex m_tablesMutex;
    std::vector<std::unique_ptr<Data4>> m_tables;

    // Delayed write: pushes the data that operations wrote to the disk (fsync) in the
    // background, in batches: the first write after a batch went out starts the next one, which
    // syncs every file written until it starts, once each (m_syncPending holds a descriptor of
    // each). Read ahead: asks the kernel to load the next block of a table that is being scanned
    // while the caller works on the current block. (Declared before the threads, which use them
    // until they stop.)
    std::mutex m_syncMutex;
    std::map<std::pair<dev_t, ino_t>, xb::CFileHandle> m_syncPending;
    xb::CIoThread m_writeThread;
    xb::CIoThread m_readThread;

    // Descriptors of closed tables, kept for their next open.
    xb::CParkedTables m_parked;

    // The append lock that one table of the context keeps after its append (Data4::Append) or
    // its open (d4openTryLock), given back before another table of the context asks for a lock.
    xb::CAppendLockKeeper m_appendLock;

    Data4* Add(std::unique_ptr<Data4> d4);
    // Takes the table out of the list; null when it is not there.
    std::unique_ptr<Data4> Remove(Data4* d4);
    std::vector<std::unique_ptr<Data4>> RemoveAll();

    // Queues a sync of the file behind fd (the job works on its own duplicate descriptor).
    void PostSync(int fd);
    // The same for a descriptor whose file is known to be (dev, ino).
    void PostSync(int fd, dev_t dev, ino_t ino);
    // Syncs the files of the pending batch (on the delayed-write thread).
    void SyncBatch();
    // Queues a hint to read bytes [offset, offset + length) of the file behind fd.
    void PostReadAhead(int fd, off_t offset, size_t length);
};
