// The repeat count of the communication log: runs of a repeated line or group of lines.
#include "core/CommLogRepeats.h"

#include <algorithm>
#include <cstdio>

namespace {

std::string CountLine(size_t nGroup, uint32_t nRepeats) {
    char szLine[64];
    if (nGroup == 1) {
        std::snprintf(szLine, sizeof(szLine), "Last line repeated %u times", nRepeats);
    } else {
        std::snprintf(szLine, sizeof(szLine), "Last %zu lines repeated %u times", nGroup, nRepeats);
    }
    return szLine;
}

}  // namespace

std::vector<std::string> CCommLogRepeats::Take(const std::string& strMessage) {
    std::vector<std::string> out;
    if (m_nGroup != 0) {
        // m_recent[m_nGroup - 1] is the message one group back, so a match means the message
        // continues the repeating group.
        if (strMessage == m_recent[m_nGroup - 1]) {
            Remember(strMessage);
            // The count goes out after MOST_REPEATS_HELD whole groups (1000 lines for one line,
            // 2000 for a group of two), and holding restarts at zero.
            if (++m_nHeld == MOST_REPEATS_HELD * m_nGroup) {
                out.push_back(CountLine(m_nGroup, MOST_REPEATS_HELD));
                m_nHeld = 0;
            }
            return out;
        }
        EndRun(out);
    }
    // Smaller groups are tried first. Example: after A B A B, the deque holds B A B A, and a new A
    // matches m_recent[1] with both halves equal, so a run of two lines starts.
    for (size_t nGroup = 1; 2 * nGroup <= m_recent.size(); ++nGroup) {
        if (strMessage == m_recent[nGroup - 1] && EndsWithTheGroupTwice(nGroup)) {
            m_nGroup = nGroup;
            m_nHeld = 1;
            Remember(strMessage);
            return out;
        }
    }
    out.push_back(strMessage);
    Remember(strMessage);
    return out;
}

void CCommLogRepeats::Forget() {
    m_recent.clear();
    m_nGroup = 0;
    m_nHeld = 0;
}

void CCommLogRepeats::EndRun(std::vector<std::string>& out) {
    // Example: group 3 with 5 held gives "repeated 1 times", then m_recent[1] and m_recent[0],
    // oldest first.
    const auto nWhole = static_cast<uint32_t>(m_nHeld / m_nGroup);
    if (nWhole > 0) {
        out.push_back(CountLine(m_nGroup, nWhole));
    }
    // The held messages are the newest ones taken; those of the group cut short go out as
    // they came.
    for (size_t nLeft = m_nHeld % m_nGroup; nLeft > 0; --nLeft) {
        out.push_back(m_recent[nLeft - 1]);
    }
    m_nGroup = 0;
    m_nHeld = 0;
}

bool CCommLogRepeats::EndsWithTheGroupTwice(size_t nGroup) const {
    for (size_t i = 0; i < nGroup; ++i) {
        if (m_recent[i] != m_recent[i + nGroup]) {
            return false;
        }
    }
    return true;
}

void CCommLogRepeats::Remember(const std::string& strMessage) {
    m_recent.push_front(strMessage);
    // Eight entries are enough to test the longest group twice.
    if (m_recent.size() > 2 * LONGEST_GROUP) {
        m_recent.pop_back();
    }
}
