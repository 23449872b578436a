#!/usr/bin/env python3
"""A tiny board client for the desktop checks: speaks the command port's packet framing.

Usage:
  board_client.py connection-test EMAIL [PORT]   one Connection Test request; prints the result
                                                 code and the time the request left (ms since
                                                 1970); exit 0 when the reply is well formed
  board_client.py burst COUNT EMAIL [PORT]       COUNT Connection Test requests at once (from
                                                 8 connections in parallel); exit 0 when every
                                                 reply was well formed
  board_client.py ports-free PORT...             exit 0 when nothing listens on any of the ports
  board_client.py ports-open PORT...             exit 0 when something listens on all of them
  board_client.py ports-of PID PORT...           exit 0 when process PID listens on all of them

Packet: a 12-byte header of three 32-bit little-endian words (version 1, body length, security
code 0x50524553), then the body. A Connection Test body is the command code 2, a reserved
32-bit integer, and the e-mail address as a 32-bit length followed by its bytes; the reply body
is the echoed code 2 and the result code (0: the server knows the address).
"""
import os
import socket
import struct
import sys
import time

PACKET_VERSION = 1
PACKET_SECURITY_CODE = 0x50524553
CMD_CONNECTION_TEST = 2
HOST = "127.0.0.1"


def recv_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("the server closed the connection after %d bytes" % len(data))
        data += chunk
    return data


def connection_test(email, port, quiet=False):
    address = email.encode("latin-1")
    body = struct.pack("<iiI", CMD_CONNECTION_TEST, 0, len(address)) + address
    header = struct.pack("<III", PACKET_VERSION, len(body), PACKET_SECURITY_CODE)
    with socket.create_connection((HOST, port), timeout=5) as sock:
        sock.sendall(header + body)
        sent_ms = time.time_ns() // 1000000
        version, length, security = struct.unpack("<III", recv_exactly(sock, 12))
        if version != PACKET_VERSION or security != PACKET_SECURITY_CODE or length < 8:
            print("bad reply header: version %d length %d security %#x"
                  % (version, length, security))
            return 1
        code, result = struct.unpack("<ii", recv_exactly(sock, length)[:8])
    if code != CMD_CONNECTION_TEST:
        print("the reply echoed code %d" % code)
        return 1
    if not quiet:
        print(result, sent_ms)
    return 0


def burst(count, email, port):
    """COUNT requests as fast as the server takes them, each logging one line."""
    import concurrent.futures

    def one(_):
        return connection_test(email, port, quiet=True)

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        failures = sum(1 for rc in pool.map(one, range(count)) if rc != 0)
    print(count - failures)
    return 0 if failures == 0 else 1


def listening_inodes(port):
    """The socket inodes that listen on the TCP port, read from the kernel's tables (no
    connection is made, so a server's status port does not take the probe for a monitor)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
        except OSError:
            pass
    return inodes


def listening(port):
    return bool(listening_inodes(port))


def socket_inodes_of(pid):
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


def main(argv):
    if len(argv) >= 3 and argv[1] == "connection-test":
        return connection_test(argv[2], int(argv[3]) if len(argv) > 3 else 23079)
    if len(argv) >= 4 and argv[1] == "burst":
        return burst(int(argv[2]), argv[3], int(argv[4]) if len(argv) > 4 else 23079)
    if len(argv) >= 3 and argv[1] == "ports-free":
        return 0 if not any(listening(int(p)) for p in argv[2:]) else 1
    if len(argv) >= 3 and argv[1] == "ports-open":
        return 0 if all(listening(int(p)) for p in argv[2:]) else 1
    if len(argv) >= 4 and argv[1] == "ports-of":
        own = socket_inodes_of(int(argv[2]))
        return 0 if all(listening_inodes(int(p)) & own for p in argv[3:]) else 1
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
