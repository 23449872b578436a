// An owned file descriptor of the engine, closed through the engine's file table.
#pragma once

#include <utility>

#include "xbase/FileOps.h"

namespace xb {

class CFileHandle {
public:
    CFileHandle() = default;
    explicit CFileHandle(int fd) : m_fd(fd) {}
    ~CFileHandle() { Close(); }
    CFileHandle(CFileHandle&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    CFileHandle& operator=(CFileHandle&& other) noexcept {
        if (this != &other) {
            Close();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;

    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    // Closes the descriptor; the result of close (0 when none was open).
    int Close() {
        if (m_fd < 0)
            return 0;
        return xbFileOps().close(std::exchange(m_fd, -1));
    }

private:
    int m_fd = -1;
};

}  // namespace xb
