// The one owner of a file descriptor: closes it when it goes out of scope, moves but never
// copies, so that no descriptor leaks on an early return or is closed twice.
#pragma once

class CUniqueFd {
public:
    CUniqueFd() = default;
    explicit CUniqueFd(int fd) : m_fd(fd) {}
    ~CUniqueFd();
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;
    CUniqueFd(CUniqueFd&& other) noexcept : m_fd(other.Release()) {}
    CUniqueFd& operator=(CUniqueFd&& other) noexcept;

    int Get() const { return m_fd; }
    bool IsValid() const { return m_fd >= 0; }
    // Closes the descriptor held (if any) and takes fd in its place.
    void Reset(int fd = -1);
    // Closes the descriptor now and reports whether close() succeeded, for writers that must
    // know their data reached the file (true when there was none).
    bool Close();
    // Gives the descriptor up to the caller, who then closes it; the object holds none.
    int Release();

private:
    int m_fd = -1;
};
