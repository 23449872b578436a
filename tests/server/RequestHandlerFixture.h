// Test fixture of the request handlers: a small board in a private folder, a controlled record
// clock, and verbs that send one request to a handler and give back the reply's bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/CPacket.h"
#include "server/handlers/RequestHandler.h"

// Expected wire bytes, written field by field: integers little-endian, strings with their
// length in front. Independent of CPacket, so that the tests check the codec as well.
class CWire {
public:
    CWire& Int(int32_t nValue);
    CWire& Str(const std::string& str);
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// Sets the time zone for the life of the object and restores the one before: the tests expect
// the local dates of UTC, and other tests of the program must not inherit it.
class CScopedTimeZone {
public:
    explicit CScopedTimeZone(const char* pszZone);
    ~CScopedTimeZone();
    CScopedTimeZone(const CScopedTimeZone&) = delete;
    CScopedTimeZone& operator=(const CScopedTimeZone&) = delete;

private:
    bool m_bHadZone = false;
    std::string m_strOldZone;
};

// One field of a request body.
using RequestField = std::variant<int32_t, std::string>;
using HandlerMember = void (CRequestHandler::*)(CPacket&, CPacket&);

// The board of every test (rebuilt for each):
//   admin@x   Ann Admin    password "secret"   administrator
//   bob@x     Bob Brown    password "bobpw"    no rights, department Sales
//   rita@x    Rita Reed    password "ritapw"   receptionist
//   boss@x    Bea Boss     password "bosspw"   administrator and receptionist
//   gone@x    Gil Gone     password "gonepw"   administrator, deleted since the last load
//   departments Sales (34000) and Support (34001)
// The record clock stands at kStartTime when the board is built and moves only by Advance.
class RequestHandlerTest : public ::testing::Test {
public:
    static constexpr int32_t kStartTime = 1'000'000;
    static constexpr int32_t kVersion = 320;
    static constexpr int32_t kSales = 34000;
    static constexpr int32_t kSupport = 34001;
    static inline const std::string kDigestKey = "Kx7pQ2mZ";
    static inline const std::string kResetValue = "Reset4Admins";

protected:
    void SetUp() override;
    void TearDown() override;

    // Moves the record clock on by nSeconds.
    static void Advance(int32_t nSeconds);
    static int32_t Now();

    // Sends the request "code, reserved 0, fields" to the member, as the command thread does:
    // the reply packet has held a longer, earlier reply and is rewound with the code echoed.
    std::vector<uint8_t> Call(HandlerMember member, int32_t nCode,
                              const std::vector<RequestField>& fields);
    // The same with a request body given byte by byte after the command code.
    std::vector<uint8_t> CallRaw(HandlerMember member, int32_t nCode,
                                 const std::vector<uint8_t>& body);

    // Every queued log line, oldest first; the queue is empty afterwards.
    static std::vector<std::string> TakeLogLines();

    std::string m_strFolder;

private:
    std::unique_ptr<CScopedTimeZone> m_pTimeZone;
};
