// Status-port reader.
#include "monitor/MonitorThread.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "core/PRSocket.h"
#include "core/WireFormat.h"
#include "monitor/MonitorGlobals.h"
#include "monitor/MonitorResources.h"
#include "platform/Endian.h"

namespace {
constexpr int kSocketTimeOutSeconds = 5;
constexpr uint32_t kStatusReplySize = STATUS_REPLY_SIZE;
constexpr int kPauseMs = 10;

std::atomic<int> g_nLiveReaders{0};
std::atomic<int> g_nPeakReaders{0};

// Counts the reader in for the life of its function.
class CLiveReader {
public:
    CLiveReader() {
        const int nNow = ++g_nLiveReaders;
        int nPeak = g_nPeakReaders.load();
        while (nNow > nPeak && !g_nPeakReaders.compare_exchange_weak(nPeak, nNow)) {
        }
    }
    ~CLiveReader() { --g_nLiveReaders; }
    CLiveReader(const CLiveReader&) = delete;
    CLiveReader& operator=(const CLiveReader&) = delete;
};

// Puts the line that tells the user that the server's replies stopped, while the connection
// stands: another connection holds the server's one status connection, or the server hangs.
void ReportRepliesStopped() {
    AddStatusMessage(IDS_RECEIVE_FAILED);
}

// Whether the replies stopped: the first receive that fails after a reply (or before the
// first) is reported, the next failures are not, until a reply comes again.
class CReplyWatch {
public:
    void Replied() { m_bReported = false; }
    void Missed() {
        if (!m_bReported) {
            ReportRepliesStopped();
            m_bReported = true;
        }
    }

private:
    bool m_bReported = false;
};

// Sleeps, then looks at the stop event for at most as long again; true when it is set.
bool PauseAndCheckStop() {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
    return g_hMonitorStop.Wait(kPauseMs) == WAIT_OBJECT_0;
}
}  // namespace

int GetLiveReaderCount() {
    return g_nLiveReaders.load();
}
int GetPeakReaderCount() {
    return g_nPeakReaders.load();
}
void ResetPeakReaderCount() {
    g_nPeakReaders.store(g_nLiveReaders.load());
}

void MonitorThread(int nStatusPort) {
    const CLiveReader live;
    std::array<uint8_t, STATUS_REQUEST_SIZE> request{};
    EncodeLE32(request.data(), STATUS_CHECK_WORD_1);
    EncodeLE32(request.data() + 4, STATUS_CHECK_WORD_2);
    std::array<char, kStatusReplySize> reply{};
    {
        PRSocket socket(kSocketTimeOutSeconds);
        if (!socket.ConnectToAddress("127.0.0.1", nStatusPort)) {
            AddStatusMessage(IDS_CONNECT_FAILED);
        } else if (!PauseAndCheckStop()) {
            CReplyWatch replies;
            for (;;) {
                if (socket.SendData(request.data(), static_cast<uint32_t>(request.size())) == 0) {
                    AddStatusMessage(IDS_SEND_FAILED);
                    break;
                }
                // A failed receive ends nothing: the next send tells whether the server is gone,
                // and a server that serves another connection first answers later.
                if (socket.ReceiveData(reply.data(), kStatusReplySize) == kStatusReplySize) {
                    replies.Replied();
                    std::size_t nLength = 0;
                    while (nLength < reply.size() && reply[nLength] != '\0') {
                        ++nLength;
                    }
                    AddStatusLine(std::string(reply.data(), nLength));
                } else {
                    replies.Missed();
                }
                if (PauseAndCheckStop()) {
                    break;
                }
            }
        }
    }
    g_hMonitorStop.Reset();
}
