// One department of the board as the server holds it in memory: its name, its id, the
// in-memory deletion mark and the time of its last change.
#pragma once

#include <cstdint>
#include <string>

class CDepartment {
public:
    // Name empty, id 0, not deleted. The data layer gives a new department its id and name
    // through the setters before it joins a list, so the change time is set before it is read.
    CDepartment() = default;
    CDepartment(const CDepartment&) = delete;
    CDepartment& operator=(const CDepartment&) = delete;

    const std::string& GetName() const { return m_strName; }
    int32_t GetId() const { return m_nId; }
    int32_t GetLastModified() const { return m_tLastModified; }
    // 1 when deleted since the last full load, else 0.
    int32_t IsDeleted() const { return m_bDeleted; }

    // Stores the name trimmed of white space at both ends; stamps.
    void SetName(const std::string& strName);
    void SetId(int32_t nId);
    void SetDeleted();

private:
    int32_t m_bDeleted = 0;
    std::string m_strName;
    int32_t m_nId = 0;
    int32_t m_tLastModified = 0;
};
