// A table of open handles: the caller gets a small number dressed as an opaque handle type,
// the table keeps the object, so a stale or made-up handle is refused instead of dereferenced.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

template <typename THandle, typename TObject>
class CHandleTable {
public:
    THandle Add(TObject object) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::uintptr_t id = m_nextId++;
        m_objects.emplace(id, std::move(object));
        return reinterpret_cast<THandle>(id);
    }

    // A copy of the object, or nothing when the handle is not open.
    std::optional<TObject> Find(THandle handle) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == m_objects.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    bool Remove(THandle handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_objects.erase(reinterpret_cast<std::uintptr_t>(handle)) == 1;
    }

private:
    mutable std::mutex m_mutex;
    std::uintptr_t m_nextId = 1;
    std::map<std::uintptr_t, TObject> m_objects;
};
