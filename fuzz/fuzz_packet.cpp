// Fuzz target: arbitrary bytes as the stream a peer sends to PRSocket::ReceivePacket, and as a
// body that sequences of CPacket field reads walk over. Checks that a received packet holds
// exactly the framed body, that a failure leaves it empty, that memory follows the bytes that
// arrived rather than the announced length, and that the readers never leave the body.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/CPacket.h"
#include "core/PRSocket.h"
#include "core/WireFormat.h"

namespace {

// Socket pair buffers hold this much without a reader; longer inputs are cut to it.
constexpr size_t kMaxStream = 64 * 1024;

#define FUZZ_CHECK(condition)                                                           \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #condition, __LINE__); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

std::string g_strScratch;

void RemoveScratch() {
    if (!g_strScratch.empty()) {
        unlink(PRSocket::GetCommLogPath().c_str());
        rmdir(g_strScratch.c_str());
    }
}

void FuzzReceivePacket(const uint8_t* data, size_t size) {
    size = size < kMaxStream ? size : kMaxStream;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return;
    }
    size_t nDone = 0;
    while (nDone < size) {
        const ssize_t n = send(fds[1], data + nDone, size - nDone, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        nDone += static_cast<size_t>(n);
    }
    close(fds[1]);  // the peer is done: every missing byte is an end of stream, never a wait

    PRSocket socket(5);
    socket.AdoptConnection(fds[0]);
    CPacket packet;
    const uint32_t nResult = socket.ReceivePacket(packet);

    const bool bHeader = size >= PACKET_HEADER_SIZE;
    const PacketHeader header = bHeader ? DecodePacketHeader(data) : PacketHeader{};
    const bool bValid = bHeader && header.nSecurityCode == PACKET_SECURITY_CODE &&
                        header.nVersion == PACKET_VERSION &&
                        header.nBodyLength <= MAX_PACKET_BODY &&
                        size - PACKET_HEADER_SIZE >= header.nBodyLength;
    if (bValid) {
        FUZZ_CHECK(nResult == header.nBodyLength);
        FUZZ_CHECK(packet.GetLength() == header.nBodyLength);
        FUZZ_CHECK(nResult == 0 ||
                   std::memcmp(packet.GetData(), data + PACKET_HEADER_SIZE, nResult) == 0);
    } else {
        FUZZ_CHECK(nResult == 0);
        FUZZ_CHECK(packet.GetLength() == 0);
    }
    FUZZ_CHECK(packet.GetPosition() == 0);
    // Memory follows what arrived: at most one receive chunk (and a grow step) beyond it.
    FUZZ_CHECK(packet.GetCapacity() <= size + RECEIVE_CHUNK_SIZE + 1024);
}

void FuzzFieldReaders(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const std::vector<uint8_t> ops =
        provider.ConsumeBytes<uint8_t>(provider.ConsumeIntegralInRange<size_t>(0, 64));
    const std::vector<uint8_t> body = provider.ConsumeRemainingBytes<uint8_t>();
    CPacket packet;
    packet.Write(body.data(), static_cast<uint32_t>(body.size()));
    packet.Seek(0, CPacket::begin);
    for (const uint8_t op : ops) {
        const uint32_t nBefore = packet.GetPosition();
        const uint32_t nLength = packet.GetLength();
        const uint32_t nLeft = nBefore < nLength ? nLength - nBefore : 0;
        switch (op % 5) {
            case 0: {
                int32_t nValue = 1;
                packet.ReadInt(nValue);
                FUZZ_CHECK(packet.GetPosition() == nBefore + (nLeft < 4 ? nLeft : 4));
                break;
            }
            case 1: {
                uint32_t nValue = 1;
                packet.ReadInt(nValue);
                FUZZ_CHECK(nLeft >= 4 || (nValue >> (8 * nLeft)) == 0);
                break;
            }
            case 2: {
                std::string str = "stale";
                packet.ReadString(str);
                FUZZ_CHECK(str.size() + (nLeft < 4 ? nLeft : 4) <= nLeft || str.empty());
                FUZZ_CHECK(packet.GetPosition() <= (nLength > nBefore ? nLength : nBefore));
                if (!str.empty()) {
                    FUZZ_CHECK(std::memcmp(str.data(), body.data() + nBefore + 4, str.size()) == 0);
                }
                break;
            }
            case 3:
                packet.Seek(op >> 3, CPacket::begin);
                break;
            default:
                packet.SetLength(nBefore + (op >> 3) < nLength ? nBefore + (op >> 3) : nLength);
                break;
        }
        FUZZ_CHECK(packet.GetLength() <= body.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // Refused packets write the communication log: keep it in a scratch folder of our own.
    const char* pszBase = std::getenv("TMPDIR");
    std::string strTemplate =
        std::string(pszBase != nullptr && *pszBase != '\0' ? pszBase : "/tmp") +
        "/fuzz_packet.XXXXXX";
    if (mkdtemp(strTemplate.data()) != nullptr) {
        g_strScratch = strTemplate;
        setenv("TMPDIR", strTemplate.c_str(), 1);
        std::atexit(RemoveScratch);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReceivePacket(data, size);
    FuzzFieldReaders(data, size);
    // The log only grows; the lines themselves are checked by the unit tests.
    unlink(PRSocket::GetCommLogPath().c_str());
    return 0;
}
