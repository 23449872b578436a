// The store of closed tables' descriptors kept for their next open.
#include "xbase/ParkedTables.h"

#include <utility>

namespace xb {

std::optional<ParkedTable> CParkedTables::Take(const std::string& path) {
    std::lock_guard lock(m_mutex);
    const auto it = m_tables.find(path);
    if (it == m_tables.end())
        return std::nullopt;
    std::optional<ParkedTable> table(std::move(it->second));
    m_tables.erase(it);
    return table;
}

void CParkedTables::Park(const std::string& path, ParkedTable table) {
    ParkedTable dropped;  // closed outside the lock
    std::lock_guard lock(m_mutex);
    const auto it = m_tables.find(path);
    if (it != m_tables.end()) {
        // Two handles of one file were open at once: the one kept is the last closed.
        dropped = std::exchange(it->second, std::move(table));
        return;
    }
    if (m_tables.size() >= kMaxParked) {
        dropped = std::move(m_tables.begin()->second);
        m_tables.erase(m_tables.begin());
    }
    m_tables.emplace(path, std::move(table));
}

void CParkedTables::Clear() {
    std::map<std::string, ParkedTable> dropped;
    std::lock_guard lock(m_mutex);
    dropped.swap(m_tables);
}

}  // namespace xb
