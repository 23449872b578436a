// The repeat count of the communication log: which lines a run of repeats leaves, and that they
// read back to the exact sequence that was logged.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/CommLogRepeats.h"

namespace {

using Lines = std::vector<std::string>;

// Every message through one counter, the lines it gives in order; then "end" to close a run.
Lines Fold(const Lines& messages) {
    // Each Take gives the lines to write for its message, possibly none while a run is being
    // counted. The closing "end" differs from every case's messages, so its Take also gives any
    // count still held, just before "end".
    CCommLogRepeats repeats;
    Lines written;
    for (const std::string& message : messages) {
        for (std::string& line : repeats.Take(message)) {
            written.push_back(std::move(line));
        }
    }
    // Without this last Take, a run still being counted at the end would leave no count line, and
    // the expected lists could not show it.
    for (std::string& line : repeats.Take("end")) {
        written.push_back(std::move(line));
    }
    return written;
}

// n copies of the group, one after the other.
Lines Repeated(const Lines& group, int n) {
    // With n of zero the result is empty.
    Lines out;
    for (int i = 0; i < n; ++i) {
        out.insert(out.end(), group.begin(), group.end());
    }
    return out;
}

// a is taken by value, so the caller's list is left unchanged.
Lines Joined(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct RepeatCase {
    const char* pszName;
    Lines messages;
    Lines written;  // "end" included
};

// gtest prints a failing parameter with this, showing the case's name instead of its raw bytes.
void PrintTo(const RepeatCase& c, std::ostream* os) {
    *os << c.pszName;
}

class CommLogRepeatsTest : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(CommLogRepeatsTest, WritesTheLinesAndCountsOfTheRun) {
    EXPECT_EQ(Fold(GetParam().messages), GetParam().written);
}

// Traced example: "f" 2502 times writes the first two as they are; the other 2500 are counted,
// with a count line at each 1000 and the 500 left over given by "end".
const RepeatCase kCases[] = {
    {"DistinctLinesAsTheyCome", {"a", "b", "c", "b"}, {"a", "b", "c", "b", "end"}},
    {"ALineTwiceIsWrittenTwice", {"a", "a"}, {"a", "a", "end"}},
    {"ALineFromItsThirdTimeIsCounted",
     Repeated({"Security Code Error 1234 (ReceivePacket)"}, 10),
     {"Security Code Error 1234 (ReceivePacket)", "Security Code Error 1234 (ReceivePacket)",
      "Last line repeated 8 times", "end"}},
    {"AGroupOfTwoIsCountedInWholeGroups",
     Repeated({"0 Bytes Received (ReceiveData)", "Packet Header Error (ReceivePacket)"}, 6),
     {"0 Bytes Received (ReceiveData)", "Packet Header Error (ReceivePacket)",
      "0 Bytes Received (ReceiveData)", "Packet Header Error (ReceivePacket)",
      "Last 2 lines repeated 4 times", "end"}},
    {"AGroupCutShortEndsWithItsLinesAsTheyCame",
     Joined(Repeated({"x", "y", "z"}, 4), {"x", "y"}),
     {"x", "y", "z", "x", "y", "z", "Last 3 lines repeated 2 times", "x", "y", "end"}},
    {"AGroupOfFourWithAnEmptyDumpLine",
     Repeated({"u", "", "v", ""}, 3),
     {"u", "", "v", "", "u", "", "v", "", "Last 4 lines repeated 1 times", "end"}},
    {"AGroupOfFiveIsNotCounted", Repeated({"1", "2", "3", "4", "5"}, 3),
     Joined(Repeated({"1", "2", "3", "4", "5"}, 3), {"end"})},
    {"AFloodWritesItsCountEveryThousandRepeats",
     Repeated({"f"}, 2502),
     {"f", "f", "Last line repeated 1000 times", "Last line repeated 1000 times",
      "Last line repeated 500 times", "end"}},
    {"ARunThatEndsMayStartAnother",
     Joined(Repeated({"a"}, 4), Repeated({"b", "c"}, 3)),
     {"a", "a", "Last line repeated 2 times", "b", "c", "b", "c", "Last 2 lines repeated 1 times",
      "end"}},
};

// The name generator makes each pszName a test name, so every name must be unique and made only of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Runs, CommLogRepeatsTest, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.pszName); });

// Five "a" leave a count held. After Forget, "a" is new again: its first two copies are written as
// they are, and "b" brings no count line for the dropped run.
TEST(CommLogRepeats, ForgetStartsAfreshAndDropsTheCount) {
    CCommLogRepeats repeats;
    for (int i = 0; i < 5; ++i) {
        repeats.Take("a");
    }
    repeats.Forget();
    EXPECT_EQ(repeats.Take("a"), Lines{"a"});
    EXPECT_EQ(repeats.Take("a"), Lines{"a"});
    EXPECT_EQ(repeats.Take("b"), Lines{"b"});
}

}  // namespace
