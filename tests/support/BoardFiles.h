// What the end-to-end tests read back from a server's program folder: the two tables through an
// independent xBase reader, raw file bytes, the daily request log; and a copy of the password
// digest, so that a test can form what a board client sends.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

// One record as python3-dbfread reads it: texts without trailing blanks, numbers in decimal,
// logicals T or F, blanks empty.
struct CTableRecord {
    bool bDeleted = false;
    std::map<std::string, std::string> fields;
    std::string Get(const std::string& name) const;
};

// Every record of a .wdb (with its .wdm) or .wdh table, in table order; a failure of the reader
// is reported as a test failure and gives no records.
std::vector<CTableRecord> ReadTable(const std::string& path);
// The record of the user table with that e-mail; a failure when there is not exactly one.
CTableRecord FindRecord(const std::vector<CTableRecord>& records, const std::string& email);

// The bytes of a file (empty when it cannot be read).
std::vector<uint8_t> FileBytes(const std::string& path);

// The lines of a daily request log file without their CR LF ends; a line that does not end in
// CR LF is reported as a test failure.
std::vector<std::string> ReadDailyLog(const std::string& path);
// The time stamp of a daily log line for t: "MM/DD/YY HH:MM:SS" in local time.
std::string DailyLogTime(std::time_t t);
// True when line is one of "<time>,<rest>" for a time stamp of a second from t0 to t1.
bool IsDailyLogLine(const std::string& line, std::time_t t0, std::time_t t1,
                    const std::string& rest);

// The password digest as the server stores it: the text combined with the key byte by byte
// (t XOR k unless t equals k), CRC-16/X-25, folded as 16777216 - (hi*65536 + lo*256 + hi); 0 for
// the empty text.
int32_t BoardDigest(const std::string& key, const std::string& text);
// A password as its digest is taken: ASCII letters in capitals.
std::string UpperAscii(std::string text);
// The salted sign-in proof: the decimal digest, under the salt as key, of the stored digest's
// decimal text.
std::string SaltedProof(const std::string& salt, int32_t storedDigest);

// When the current second of the wall clock is more than 600 ms old, sleeps into the next one,
// so that the few milliseconds of the requests that follow fall into one second; that second.
std::time_t WaitForFreshSecond();
