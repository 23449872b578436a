// Folding the repeats of a flood in the communication log: a line, or a group of up to four
// lines, that came twice in a row is counted from its third time on instead of written, and one
// line says how often it came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// Fed every message in the order it is logged, says which messages to write in its place. The
// written lines with the counts read back to the exact sequence: once a line came twice in a row,
// its further n repeats become "Last line repeated n times"; once a group of p lines came twice
// in a row, its further c whole repeats become "Last p lines repeated c times", followed by the
// lines of a group cut short, as they were. A run's count is written when a message that does not
// continue it comes, and every MOST_REPEATS_HELD repeats while it lasts. One thread at a time.
class CCommLogRepeats {
public:
    // The longest group of lines whose repeats are counted.
    static constexpr size_t LONGEST_GROUP = 4;
    // Repeats of a group counted before the count is written even though the run goes on.
    static constexpr uint32_t MOST_REPEATS_HELD = 1000;

    // The messages to write for strMessage, oldest first; none while it repeats what came before.
    std::vector<std::string> Take(const std::string& strMessage);
    // Forgets every line seen and any count not written yet: the lines the next message follows
    // in the file are not the ones seen here (the file was replaced, or a line was lost).
    void Forget();

private:
    // Ends the run: its count, then the lines of a group cut short.
    void EndRun(std::vector<std::string>& out);
    // Whether the newest 2 x nGroup messages are one group of nGroup lines twice.
    bool EndsWithTheGroupTwice(size_t nGroup) const;
    void Remember(const std::string& strMessage);

    std::deque<std::string> m_recent;  // the last 2 x LONGEST_GROUP messages taken, newest first
    size_t m_nGroup = 0;               // lines of the group that repeats; 0: no run
    uint32_t m_nHeld = 0;              // messages of the run not written
};
