// Reading back tables, files and daily logs of a server install; the test's own digest copy.
#include "support/BoardFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        out += c == 't' ? '\t' : c == 'r' ? '\r' : c == 'n' ? '\n' : c;
    }
    return out;
}

}  // namespace

// A missing field is reported as a test failure but does not stop the test, and the caller gets an
// empty text.
std::string CTableRecord::Get(const std::string& name) const {
    const auto it = fields.find(name);
    if (it == fields.end()) {
        ADD_FAILURE() << "no field " << name;
        return {};
    }
    return it->second;
}

std::vector<CTableRecord> ReadTable(const std::string& path) {
    std::vector<CTableRecord> records;
    // The reader's stderr goes into the same pipe, so the message of a failed run shows in the
    // failure text; pclose gives a nonzero status for any nonzero exit.
    const std::string command = std::string("/usr/bin/python3 '") + PRESENDO_TEST_DATA +
                                "/e2e/read_table.py' '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run the table reader";
        return records;
    }
    std::string output;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        output.append(buf, n);
    }
    if (pclose(pipe) != 0) {
        ADD_FAILURE() << "table reader failed on " << path << ":\n" << output;
        return records;
    }
    // Each output line is one record: its first character is the deletion flag ('*' means
    // deleted), and tab-separated NAME=value pieces start right after it, so
    // "*EMAIL=a@b\tFNAME=Ann" gives a deleted record with two fields. Pieces without '=' are
    // dropped, and a repeated name keeps its last value.
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        CTableRecord record;
        record.bDeleted = line[0] == '*';
        size_t pos = 1;
        // The "<=" test lets an empty piece after a trailing tab be examined; pos then passes the
        // end by one and the loop stops.
        while (pos <= line.size()) {
            size_t tab = line.find('\t', pos);
            if (tab == std::string::npos) {
                tab = line.size();
            }
            const std::string field = line.substr(pos, tab - pos);
            const size_t eq = field.find('=');
            if (eq != std::string::npos) {
                record.fields[field.substr(0, eq)] = Unescape(field.substr(eq + 1));
            }
            pos = tab + 1;
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Compares EMAIL exactly, case included, across all records, deleted ones too; zero or several
// matches give a failure and an empty record, and one match gives a copy of it.
CTableRecord FindRecord(const std::vector<CTableRecord>& records, const std::string& email) {
    const CTableRecord* found = nullptr;
    int count = 0;
    for (const auto& r : records) {
        const auto it = r.fields.find("EMAIL");
        if (it != r.fields.end() && it->second == email) {
            found = &r;
            ++count;
        }
    }
    if (count != 1) {
        ADD_FAILURE() << count << " records with the e-mail " << email;
        return {};
    }
    return *found;
}

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> ReadDailyLog(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> lines;
    size_t start = 0;
    // A file that cannot be opened reads as empty text and yields no lines and no failure; parsing
    // stops at the first piece without CR LF.
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "daily log line without CR LF: " << text.substr(start);
            break;
        }
        const std::string line = text.substr(start, end - start);
        // A LF inside a line means a line ended with LF alone, which the CR LF split cannot see.
        EXPECT_EQ(line.find('\n'), std::string::npos) << "bare LF in " << line;
        lines.push_back(line);
        start = end + 2;
    }
    return lines;
}

std::string DailyLogTime(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    // The format always fills exactly 17 characters, well inside the buffer.
    std::strftime(buf, sizeof(buf), "%m/%d/%y %H:%M:%S", &local);
    return buf;
}

bool IsDailyLogLine(const std::string& line, std::time_t t0, std::time_t t1,
                    const std::string& rest) {
    // Tries each second of the range, both ends included, because the server may have stamped the
    // line in any of them; when t1 is before t0 nothing matches.
    for (std::time_t t = t0; t <= t1; ++t) {
        if (line == DailyLogTime(t) + "," + rest) {
            return true;
        }
    }
    return false;
}

int32_t BoardDigest(const std::string& key, const std::string& text) {
    // Returns before the key is touched, so the empty text gives 0 whatever the key.
    if (text.empty()) {
        return 0;
    }
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto t = static_cast<uint8_t>(text[i]);
        const auto k = static_cast<uint8_t>(key[i % key.size()]);
        // A text byte equal to its key byte is kept instead of becoming 0; the key repeats when it
        // is shorter than the text.
        uint8_t b = t == k ? t : static_cast<uint8_t>(t ^ k);
        // Feeds the byte into the reflected CRC register least significant bit first.
        for (int bit = 0; bit < 8; ++bit) {
            crc = ((crc ^ b) & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0x8408)
                                       : static_cast<uint16_t>(crc >> 1);
            b >>= 1;
        }
    }
    // For example, v = 0x1234 gives hi 18 and lo 52, so the result is 16777216 - (1179648 + 13312
    // + 18) = 15584238.
    const uint16_t v = crc ^ 0xFFFF;
    const int32_t hi = v >> 8;
    const int32_t lo = v & 0xFF;
    return 16777216 - (hi * 65536 + lo * 256 + hi);
}

std::string UpperAscii(std::string text) {
    for (char& c : text) {
        // Only a to z change; every other byte, including bytes above 127, stays as it is.
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

std::string SaltedProof(const std::string& salt, int32_t storedDigest) {
    // For example, a stored digest of 15584238 is digested as the text "15584238" under the salt,
    // and that digest is returned as decimal text.
    return std::to_string(BoardDigest(salt, std::to_string(storedDigest)));
}

std::time_t WaitForFreshSecond() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto intoSecond = duration_cast<milliseconds>(now.time_since_epoch()) % 1000;
    // At 700 ms into a second it sleeps 1000 - 700 + 5 = 305 ms and wakes 5 ms into the next
    // second; at 600 ms or less it does not sleep. The time is read after the sleep, so it names
    // the second the requests will fall into.
    if (intoSecond > milliseconds(600)) {
        std::this_thread::sleep_for(milliseconds(1000) - intoSecond + milliseconds(5));
    }
    return std::time(nullptr);
}
