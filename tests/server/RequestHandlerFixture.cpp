// The request handlers' test board, clock and request verbs.
#include "RequestHandlerFixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "FakeRecordClock.h"
#include "core/CServerSettings.h"
#include "platform/ProgramInfo.h"
#include "server/data/CBoardDatabase.h"
#include "server/handlers/RequestLog.h"

namespace {

// The clock of the running test, made in SetUp and dropped in TearDown; Advance and Now go through
// it, so they may only be called between the two.
std::unique_ptr<CFakeRecordClock> g_pClock;

}  // namespace

// The value goes out through its unsigned form, lowest byte first, so a negative one gives its
// two's-complement bytes: 0x01020304 gives 04 03 02 01, and -1 gives FF FF FF FF.
CWire& CWire::Int(int32_t nValue) {
    const auto u = static_cast<uint32_t>(nValue);
    for (int i = 0; i < 4; ++i) {
        m_bytes.push_back(static_cast<uint8_t>(u >> (8 * i)));
    }
    return *this;
}

// The length comes first as a four-byte integer, then the raw bytes with no terminator: "ab" gives
// 02 00 00 00 61 62, and an empty string only four zero bytes.
CWire& CWire::Str(const std::string& str) {
    Int(static_cast<int32_t>(str.size()));
    m_bytes.insert(m_bytes.end(), str.begin(), str.end());
    return *this;
}

// Whether TZ was set at all is kept apart from its text, so the destructor can tell an unset zone
// from an empty one; tzset makes the C library take the new zone at once.
CScopedTimeZone::CScopedTimeZone(const char* pszZone) {
    if (const char* pszOld = getenv("TZ")) {
        m_bHadZone = true;
        m_strOldZone = pszOld;
    }
    setenv("TZ", pszZone, 1);
    tzset();
}

// A zone that was unset before is unset again rather than set to an empty text.
CScopedTimeZone::~CScopedTimeZone() {
    if (m_bHadZone) {
        setenv("TZ", m_strOldZone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// The zone and the clock come first, as the board built below stands at kStartTime.
void RequestHandlerTest::SetUp() {
    // Dates in log lines are local dates; the tests expect those of UTC.
    m_pTimeZone = std::make_unique<CScopedTimeZone>("UTC");
    g_pClock = std::make_unique<CFakeRecordClock>(kStartTime);

    // mkdtemp replaces the six X's in place, so the template must be a writable buffer; a null
    // return ends the test before any setting is touched.
    std::string strTemplate = GetTempFolder() + "handlers-XXXXXX";
    ASSERT_NE(mkdtemp(strTemplate.data()), nullptr);
    m_strFolder = strTemplate;

    // Set before BuildDatabase so that the board is made with them; logging off keeps daily log
    // files out of the folder.
    g_Settings.m_nVersion = kVersion;
    g_Settings.m_bLogging = 0;
    g_Settings.m_bStatusHistory = 1;
    g_Database.m_strDigestKey = kDigestKey;
    g_Database.m_strPasswordReset = kResetValue;
    g_Database.SetDataPath(m_strFolder);
    g_Database.BuildDatabase("admin@x", "Ann", "Admin", "secret");
    g_Database.LoadAll();
    int32_t nId = 0;
    ASSERT_EQ(g_Database.AddDepartment("Sales", nId), RESULT_SUCCESS);
    ASSERT_EQ(nId, kSales);
    ASSERT_EQ(g_Database.AddDepartment("Support", nId), RESULT_SUCCESS);
    ASSERT_EQ(nId, kSupport);
    ASSERT_EQ(g_Database.AddUser("bob@x", "Bob", "Brown", "bobpw", 0, 0, kSales), RESULT_SUCCESS);
    ASSERT_EQ(g_Database.AddUser("rita@x", "Rita", "Reed", "ritapw", 0, 1, 0), RESULT_SUCCESS);
    ASSERT_EQ(g_Database.AddUser("boss@x", "Bea", "Boss", "bosspw", 1, 1, 0), RESULT_SUCCESS);
    ASSERT_EQ(g_Database.AddUser("gone@x", "Gil", "Gone", "gonepw", 1, 0, 0), RESULT_SUCCESS);
    // Deleted after the load, so this is the user "deleted since the last load" of the board.
    ASSERT_EQ(g_Database.DeleteUser("gone@x"), RESULT_SUCCESS);
    // Lines queued while the board was built are dropped, so each test sees only its own.
    TakeLogLines();
}

void RequestHandlerTest::TearDown() {
    TakeLogLines();
    g_Database.m_Departments.RemoveAll();
    g_Database.m_Users.RemoveAll();
    g_Database.m_tLastLoad = 0;
    // Only these three files are removed; rmdir fails if anything else is left in the folder.
    for (const char* pszName : {"presendo.wdb", "presendo.wdm", "presendo.wdh"}) {
        std::remove((m_strFolder + "/" + pszName).c_str());
    }
    rmdir(m_strFolder.c_str());
    g_pClock.reset();
    m_pTimeZone.reset();
}

void RequestHandlerTest::Advance(int32_t nSeconds) {
    g_pClock->Set(g_pClock->Get() + nSeconds);
}

int32_t RequestHandlerTest::Now() {
    return g_pClock->Get();
}

std::vector<uint8_t> RequestHandlerTest::Call(HandlerMember member, int32_t nCode,
                                              const std::vector<RequestField>& fields) {
    CWire body;
    // The reserved zero that every request body starts with, ahead of its fields.
    body.Int(0);
    for (const RequestField& field : fields) {
        if (const auto* pInt = std::get_if<int32_t>(&field)) {
            body.Int(*pInt);
        } else {
            body.Str(std::get<std::string>(field));
        }
    }
    return CallRaw(member, nCode, body.Bytes());
}

std::vector<uint8_t> RequestHandlerTest::CallRaw(HandlerMember member, int32_t nCode,
                                                 const std::vector<uint8_t>& body) {
    CPacket request;
    request.WriteInt(nCode);
    if (!body.empty()) {
        request.Write(body.data(), static_cast<uint32_t>(body.size()));
    }
    // The read position is put past the command code, so the handler starts reading at the body.
    request.Seek(4, CMemFile::begin);

    // 700 bytes of 0xEE stand for an earlier, longer reply; the packet is rewound and the code
    // echoed at its start, so any 0xEE in the returned bytes comes from that earlier reply.
    CPacket reply;
    const std::vector<uint8_t> earlier(700, 0xEE);
    reply.Write(earlier.data(), static_cast<uint32_t>(earlier.size()));
    reply.Seek(0, CMemFile::begin);
    reply.WriteInt(nCode);

    (g_RequestHandler.*member)(request, reply);

    const uint8_t* pData = reply.GetData();
    return std::vector<uint8_t>(pData, pData + reply.GetLength());
}

std::vector<std::string> RequestHandlerTest::TakeLogLines() {
    std::vector<std::string> lines;
    // PopLogLine gives an empty string once the queue is empty, which ends the loop.
    for (std::string line = PopLogLine(); !line.empty(); line = PopLogLine()) {
        lines.push_back(line);
    }
    return lines;
}
