#!/usr/bin/env python3
"""Figures of the network attacks on the real server: memory, disk and time.

Runs the server (console mode, and as a service for the status-port reader) in a private
folder with its own system dir and temporary folder, and prints one line per attack:

- code 15 requests of 64 KiB (no sign-in, one log line each) with the console's output
  blocked, and with a status-port reader that asks for a line every 50 ms: the server's
  VmRSS before and its VmHWM after;
- requests of 8 MiB whose texts all go to the daily log ("Logging" on): bytes the daily log
  grew by, per request;
- ten users given names of 4 MiB each (bodies of 8 MiB): the size of every later Get Changes
  and the time it takes;
- refused packets and bare connections: bytes the communication log grew by, and its size
  after a flood of lines that all differ;
- a reader that takes a large reply 1 KiB at a time: how long it holds the serial server.

Usage: attack_figures.py <PresendoServer> [requests of 64 KiB, default 4000]
Binds the fixed ports 23079 and 23078: run it where nothing else uses them (`scripts/bench.sh
attacks` runs it in a network namespace of its own when it may, else under the tests' port lock).
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SECURITY = 0x50524553
COMMAND_PORT = 23079
STATUS_PORT = 23078
ADMIN = 'admin@bench.test'
MIB = 1024 * 1024
LONG = 8 * MIB - 64


def text(s):
    return struct.pack('<I', len(s)) + s


def integer(n):
    return struct.pack('<i', n)


def request(code, *fields):
    return integer(code) + integer(0) + b''.join(fields)


def recv_all(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def exchange(body):
    """One request and its reply body; None when the server sent none."""
    with socket.create_connection(('127.0.0.1', COMMAND_PORT), timeout=30) as sock:
        sock.sendall(struct.pack('<III', 1, len(body), SECURITY) + body)
        header = recv_all(sock, 12)
        if header is None:
            return None
        return recv_all(sock, struct.unpack('<III', header)[1])


def result(reply):
    return struct.unpack_from('<i', reply, 4)[0] if reply and len(reply) >= 8 else -1


def kib(pid, key):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith(key + ':'):
                return int(line.split()[1])
    return 0


def wait_free(port, limit=60.0):
    """Waits until nothing listens on the port (a stopping server may still hold it)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            socket.create_connection(('127.0.0.1', port), timeout=1).close()
            time.sleep(0.1)
        except OSError:
            return True
    return False


def wait_listening(port, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            socket.create_connection(('127.0.0.1', port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Install:
    """A program folder with a copy of the server, a system dir and a temporary folder."""

    def __init__(self, server, work, name):
        self.root = os.path.join(work, name)
        self.prog = os.path.join(self.root, 'prog')
        for d in (self.prog, os.path.join(self.root, 'system'), os.path.join(self.root, 'tmp')):
            os.makedirs(d, mode=0o700)
        self.server = os.path.join(self.prog, 'PresendoServer')
        shutil.copy2(server, self.server)
        self.env = dict(os.environ, PRESENDO_SYSTEM_DIR=os.path.join(self.root, 'system'),
                        TMPDIR=os.path.join(self.root, 'tmp'))
        self.env.pop('PRESENDO_SERVICE', None)
        self.run('BuildDB', ADMIN, 'Ada', 'Admin', 'bench-secret')

    def run(self, *args):
        return subprocess.run([self.server, *args], cwd=self.prog, env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)

    def set_logging(self):
        key = os.path.join(self.root, 'system', 'registry', 'HKEY_LOCAL_MACHINE', 'Software',
                           'Veltrano', 'Presendo Server')
        os.makedirs(key, exist_ok=True)
        with open(os.path.join(key, 'values'), 'w') as f:
            f.write('"Logging"=dword:00000001\n')

    def console(self, stdout):
        if not wait_free(COMMAND_PORT):
            sys.exit('port 23079 stays taken')
        proc = subprocess.Popen([self.server, 'Console'], cwd=self.prog, env=self.env,
                                stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.DEVNULL)
        if not wait_listening(COMMAND_PORT):
            proc.kill()
            sys.exit('the console server did not listen')
        return proc

    def logs_bytes(self):
        logs = os.path.join(self.prog, 'logs')
        return sum(os.path.getsize(os.path.join(logs, f)) for f in os.listdir(logs))


def stop_console(proc):
    proc.stdin.write(b'x')
    proc.stdin.flush()
    if proc.stdout is not None:
        proc.stdout.read()  # the blocked output moves again
    proc.wait(timeout=60)


def flood(n):
    body = request(15, text(b'p' * 65536))
    start = time.monotonic()
    answered = sum(1 for _ in range(n) if result(exchange(body)) == 3)
    return answered, time.monotonic() - start


def figure(name, value):
    print(f'{name:<58}  {value}')  # two blanks at least: write_figures.py splits there
    sys.stdout.flush()


def console_blocked(server, work, n):
    inst = Install(server, work, 'blocked')
    proc = inst.console(subprocess.PIPE)  # never read until the stop
    before = kib(proc.pid, 'VmRSS')
    answered, secs = flood(n)
    peak = kib(proc.pid, 'VmHWM')
    stop_console(proc)
    figure(f'{n} x code 15 of 64 KiB, console output blocked',
           f'VmRSS {before / 1024:.1f} MiB before, VmHWM {peak / 1024:.1f} MiB after, '
           f'{answered} answered in {secs:.1f} s, x read afterwards (exit {proc.returncode})')


def service_slow_reader(server, work, n):
    inst = Install(server, work, 'service')
    out = inst.run('Install')
    status = os.path.join(inst.root, 'system', 'services', 'PresendoServer', 'status')
    pid = 0
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not (pid and wait_listening(STATUS_PORT, 1)):
        try:
            with open(status) as f:
                fields = dict(line.strip().split('=', 1) for line in f if '=' in line)
            if fields.get('CurrentState') == '4':
                pid = int(fields['ProcessId'])
        except OSError:
            pass
        time.sleep(0.1)
    if not pid:
        sys.exit('the service did not run: ' + out.stdout.decode(errors='replace'))
    stop = threading.Event()
    lines = [0]

    def reader():
        with socket.create_connection(('127.0.0.1', STATUS_PORT), timeout=10) as sock:
            while not stop.is_set():
                sock.sendall(struct.pack('<II', 0x50534D31, 0x4D4F4E21))
                reply = recv_all(sock, 512)
                if reply is None:
                    return
                lines[0] += reply[0] != 0
                time.sleep(0.05)

    thread = threading.Thread(target=reader)
    thread.start()
    before = kib(pid, 'VmRSS')
    answered, secs = flood(n)
    peak = kib(pid, 'VmHWM')
    stop.set()
    thread.join()
    inst.run('Uninstall')
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and os.path.exists(f'/proc/{pid}'):
        time.sleep(0.1)
    figure(f'{n} x code 15 of 64 KiB, service, status reader every 50 ms',
           f'VmRSS {before / 1024:.1f} MiB before, VmHWM {peak / 1024:.1f} MiB after, '
           f'{answered} answered in {secs:.1f} s, {lines[0]} lines read')


def daily_log(server, work, n=30):
    inst = Install(server, work, 'dailylog')
    inst.set_logging()
    proc = inst.console(subprocess.DEVNULL)
    before = inst.logs_bytes()
    body = request(15, text(b'i' * LONG))
    start = time.monotonic()
    for _ in range(n):
        exchange(body)
    secs = time.monotonic() - start
    grown = inst.logs_bytes() - before
    stop_console(proc)
    figure(f'{n} x code 15 of 8 MiB, "Logging" on',
           f'daily log +{grown} bytes ({grown / n:.0f} per request), {n * 8 / secs:.0f} MiB/s sent')


def long_names(server, work, users=10, polls=20):
    inst = Install(server, work, 'names')
    proc = inst.console(subprocess.DEVNULL)
    first = b'F' * (LONG // 2)
    last = b'L' * (LONG // 2 - 128)
    for i in range(users):
        email = f'long{i}@bench.test'.encode()
        exchange(request(5, text(email), text(b'Short'), text(b'Name'), text(b'pw'), integer(0),
                         integer(0), integer(0), text(ADMIN.encode())))
        exchange(request(14, text(email), text(first), text(last), text(ADMIN.encode())))
    start = time.monotonic()
    size = 0
    for _ in range(polls):
        size = len(exchange(request(4, integer(0), integer(0))))
    ms = (time.monotonic() - start) * 1000 / polls
    peak = kib(proc.pid, 'VmHWM')
    stop_console(proc)
    figure(f'{users} users renamed to 8 MiB names, then Get Changes',
           f'{size} bytes, {ms:.2f} ms per Get Changes, server VmHWM {peak / 1024:.1f} MiB')


def comm_log_bytes(inst):
    log = os.path.join(inst.root, 'tmp', 'PresendoComm.log')
    return sum(os.path.getsize(p) for p in (log, log + '.1') if os.path.exists(p))


def comm_log_flood(server, work, n, varied=150000):
    """Refused packets: n of one security code and n bare connections, then `varied` unknown
    codes whose dumps all differ (about 150 bytes of log each, past the size bound)."""
    inst = Install(server, work, 'commlog')
    proc = inst.console(subprocess.DEVNULL)
    before = comm_log_bytes(inst)
    packet = struct.pack('<III', 1, 4, 0x12345678) + integer(2)
    start = time.monotonic()
    for _ in range(n):
        with socket.create_connection(('127.0.0.1', COMMAND_PORT), timeout=30) as sock:
            sock.sendall(packet)
            sock.recv(16)
        socket.create_connection(('127.0.0.1', COMMAND_PORT), timeout=30).close()
    exchange(request(2, text(ADMIN.encode())))
    secs = time.monotonic() - start
    same = comm_log_bytes(inst) - before
    for i in range(varied):
        exchange(integer(1000 + i))
    exchange(request(2, text(ADMIN.encode())))
    total = comm_log_bytes(inst)
    stop_console(proc)
    figure(f'{n} wrong security codes and {n} bare connections',
           f'communication log +{same} bytes in {secs:.1f} s')
    figure(f'{varied} unknown codes, each dump different',
           f'communication log and its older file {total / MIB:.1f} MiB')


def slow_reader(server, work, users=30000):
    """A Get Changes reply of about 6 MB read 1 KiB every 100 ms, a Connection Test behind it:
    how long the slow reader holds the serial server."""
    inst = Install(server, work, 'slowreader')
    proc = inst.console(subprocess.DEVNULL)
    for i in range(users):
        email = (str(i) + '@').ljust(100, 'm').encode()
        exchange(request(5, text(email), text(b'F' * 20), text(b'L' * 20), text(b''),
                         integer(0), integer(0), integer(0), text(ADMIN.encode())))
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(('127.0.0.1', COMMAND_PORT))
    body = request(4, integer(0), integer(0))
    sock.sendall(struct.pack('<III', 1, len(body), SECURITY) + body)
    waited = {}

    def other():
        t0 = time.monotonic()
        exchange(request(2, text(ADMIN.encode())))
        waited['s'] = time.monotonic() - t0

    thread = threading.Thread(target=other)
    thread.start()
    start = time.monotonic()
    got = 0
    sock.settimeout(1)
    while time.monotonic() - start < 600:
        try:
            chunk = sock.recv(1024)
        except socket.timeout:
            continue
        except OSError:
            break
        if not chunk:
            break
        got += len(chunk)
        time.sleep(0.1)
    held = time.monotonic() - start
    sock.close()
    thread.join()
    stop_console(proc)
    figure(f'Get Changes of {users} users read at 1 KiB per 100 ms',
           f'reader ended after {held:.0f} s ({got} bytes read), the next client waited {waited.get("s", -1):.0f} s')


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    server = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    with tempfile.TemporaryDirectory(prefix='presendo-attacks.') as work:
        console_blocked(server, work, n)
        service_slow_reader(server, work, n)
        daily_log(server, work)
        long_names(server, work)
        comm_log_flood(server, work, n)
        slow_reader(server, work)


if __name__ == '__main__':
    main()
