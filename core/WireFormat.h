// Constants of the two TCP ports of the server and the layout of the command port's packet
// header: everything a peer (the monitor, the board's clients) must match byte for byte.
#pragma once

#include <cstdint>

#include "platform/Endian.h"

// Command port: one request packet and one reply packet per connection.
constexpr int COMMAND_PORT = 23079;
// Status port: fixed-size status requests and replies, loopback only.
constexpr int STATUS_PORT = 23078;

// Every packet on the command port, in both directions, is a 12-byte header followed at once by
// the body (CPacket). All header fields are 32-bit little-endian:
//
//   offset  0          4              8               12
//           +----------+--------------+---------------+------------------------+
//           | version  | body length  | security code | body (length bytes) ...
//           |    1     |  (unsigned)  |  0x50524553   |
//           +----------+--------------+---------------+------------------------+
//
// On the wire the security code reads 53 45 52 50. A receiver checks the security code first and
// the version second and refuses the packet when either differs.
constexpr uint32_t PACKET_SECURITY_CODE = 0x50524553;
constexpr uint32_t PACKET_VERSION = 1;
constexpr uint32_t PACKET_HEADER_SIZE = 12;
constexpr uint32_t PACKET_HEADER_VERSION_OFFSET = 0;
constexpr uint32_t PACKET_HEADER_LENGTH_OFFSET = 4;
constexpr uint32_t PACKET_HEADER_SECURITY_OFFSET = 8;

// Largest body a receiver accepts: 8 MiB. The longest request of the protocol is a user record
// with its free-text user-information memo (tens of kilobytes at most); 8 MiB leaves room for
// every request and reply many times over. A header that announces more is refused before any
// body byte is read. Below the limit the receiver still does not trust the announced length: it
// grows the body only as bytes actually arrive (in chunks of RECEIVE_CHUNK_SIZE), so a hostile
// header alone never makes the process allocate.
constexpr uint32_t MAX_PACKET_BODY = 8u * 1024u * 1024u;
constexpr uint32_t RECEIVE_CHUNK_SIZE = 64u * 1024u;

// Status port: the request is two check words, 32-bit little-endian, that the server compares
// before it answers; the reply is one NUL-terminated line, zero-filled to 512 bytes.
constexpr uint32_t STATUS_CHECK_WORD_1 = 0x50534D31;
constexpr uint32_t STATUS_CHECK_WORD_2 = 0x4D4F4E21;
constexpr uint32_t STATUS_REQUEST_SIZE = 8;
constexpr uint32_t STATUS_REPLY_SIZE = 512;

// The decoded fields of a packet header.
struct PacketHeader {
    uint32_t nVersion = 0;
    uint32_t nBodyLength = 0;
    uint32_t nSecurityCode = 0;
};

// Writes the 12 header bytes to p.
inline void EncodePacketHeader(const PacketHeader& header, uint8_t* p) {
    EncodeLE32(p + PACKET_HEADER_VERSION_OFFSET, header.nVersion);
    EncodeLE32(p + PACKET_HEADER_LENGTH_OFFSET, header.nBodyLength);
    EncodeLE32(p + PACKET_HEADER_SECURITY_OFFSET, header.nSecurityCode);
}

// Reads the 12 header bytes at p.
inline PacketHeader DecodePacketHeader(const uint8_t* p) {
    PacketHeader header;
    header.nVersion = DecodeLE32(p + PACKET_HEADER_VERSION_OFFSET);
    header.nBodyLength = DecodeLE32(p + PACKET_HEADER_LENGTH_OFFSET);
    header.nSecurityCode = DecodeLE32(p + PACKET_HEADER_SECURITY_OFFSET);
    return header;
}
