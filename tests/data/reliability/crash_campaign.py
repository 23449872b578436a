#!/usr/bin/python3
"""Crash campaign: runs the real server in console mode in a program folder of its own, loads it
with status changes, new users, deleted users (each a pack of the user table) and user
information memos, kills it with SIGKILL at random moments (also during its start-up, when the
daily maintenance purges old status history), starts it again, and after every kill checks the
tables with an independent reader (python3-dbfread) against what the server had answered:

- every change answered before the kill is in the tables; the one request in flight at the kill
  is either wholly there or not there (its user record and its history record each);
- no user and no history record is there twice, and nothing is there that nobody asked for;
- after every start the server loads the same users (through its own engine, Get Changes) and
  the start-up purge has removed every history record older than its cutoff.

Usage: crash_campaign.py --server PATH [--kills N] [--seed N] [--keep DIR]
Prints the figures at the end; exit status 0 only when nothing was lost, doubled or unreadable.
"""
import argparse
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_tables  # noqa: E402

COMMAND_PORT = 23079
SECURITY_CODE = 0x50524553
SETTINGS_KEY = 'registry/HKEY_LOCAL_MACHINE/Software/Veltrano/Presendo Server'
ADMIN = 'admin@campaign.test'
HISTORY_DAYS = 1          # the purge at each start removes records older than 2 days
OLD_AGE = 10 * 86400      # seeded history records are this old
FILLER_USERS = 150        # users added at the start, so that packs and scans take a while


class Failure(Exception):
    pass


# ---- the command port ---------------------------------------------------------------------

def body(code, *fields):
    out = bytearray(struct.pack('<ii', code, 0))
    for f in fields:
        if isinstance(f, int):
            out += struct.pack('<i', f)
        else:
            raw = f.encode('latin-1')
            out += struct.pack('<i', len(raw)) + raw
    return bytes(out)


class Reply:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def int(self):
        v = struct.unpack_from('<i', self.data, self.pos)[0]
        self.pos += 4
        return v

    def str(self):
        n = self.int()
        s = self.data[self.pos:self.pos + n].decode('latin-1')
        self.pos += n
        return s


def recv_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError('closed')
        data += chunk
    return bytes(data)


def exchange(payload, timeout=10.0):
    """One request, one reply; raises OSError when there is no whole reply."""
    with socket.create_connection(('127.0.0.1', COMMAND_PORT), timeout=timeout) as sock:
        sock.sendall(struct.pack('<III', 1, len(payload), SECURITY_CODE) + payload)
        version, length, code = struct.unpack('<III', recv_exact(sock, 12))
        if version != 1 or code != SECURITY_CODE:
            raise Failure(f'bad reply header {version} {code:#x}')
        return Reply(recv_exact(sock, length))


def get_changes():
    """The users the server holds in memory: email -> (status, message, userinfo)."""
    r = exchange(body(4, 0, 0))
    r.int()
    n_users, _n_departments = r.int(), r.int()
    r.int(), r.int(), r.int()
    users = {}
    for _ in range(n_users):
        email, _f, _l = r.str(), r.str(), r.str()
        _dept, status, message, _dt = r.int(), r.int(), r.str(), r.int()
        _adm, _rec, deleted, _ver = r.int(), r.int(), r.int(), r.int()
        info = r.str()
        if not deleted:
            users[email] = (status, message, info)
    return users


# ---- what the tables must hold ------------------------------------------------------------

class User:
    __slots__ = ('status', 'message', 'info', 'doomed')

    def __init__(self, status=0, message='', info='', doomed=False):
        self.status, self.message, self.info, self.doomed = status, message, info, doomed

    def copy(self):
        return User(self.status, self.message, self.info, self.doomed)

    def key(self):
        return (self.status, self.message, self.info)


class Model:
    def __init__(self):
        self.users = {}           # email -> User (absent: no such user)
        self.history = {}         # token -> (email, status)
        self.pending = None       # (kind, email, User or None, token or None)
        self.answered = 0

    def apply(self, pending):
        kind, email, after, token = pending
        if kind == 'delete':
            self.users.pop(email, None)
        else:
            self.users[email] = after
        if token is not None:
            self.history[token] = (email, after.status)


class Figures:
    def __init__(self):
        self.kills = 0
        self.startup_kills = 0
        self.checks = 0
        self.records_checked = 0
        self.lost = 0
        self.duplicated = 0
        self.phantoms = 0
        self.half_deleted = 0
        self.uncounted_tails = 0
        self.purged = 0
        self.problems = []

    def problem(self, text):
        self.problems.append(text)
        print('PROBLEM: ' + text, flush=True)


def user_key(record):
    return (1 if record['STATUS'] else 0, record['MESSAGE'].strip(), record['USERINFO'] or '')


def check_after_kill(folder, model, fig):
    """Compares the tables with the model after a kill and resolves the request in flight."""
    fig.checks += 1
    try:
        users = check_tables.read_users(folder)
        history = check_tables.read_history(folder)
        for table in (check_tables.USER_TABLE, check_tables.HISTORY_TABLE):
            if check_tables.uncounted_bytes(folder, table):
                fig.uncounted_tails += 1
    except Exception as e:  # any damage the reader meets is a failed check
        fig.problem(f'tables unreadable: {e!r}')
        raise Failure('unreadable tables')

    seen = {}
    for deleted, rec in users:
        email = rec['EMAIL'].strip()
        if email == '' or email == ADMIN:
            continue
        seen.setdefault(email, []).append((deleted, rec))
    pending = model.pending
    p_email = pending[1] if pending else None

    for email in set(seen) | set(model.users):
        fig.records_checked += 1
        recs = seen.get(email, [])
        if len(recs) > 1:
            fig.duplicated += 1
            fig.problem(f'{email}: {len(recs)} records')
            continue
        expected = model.users.get(email)
        rec = recs[0] if recs else None
        if rec is not None and rec[0]:
            # Marked deleted but not packed away: only a delete that was in flight does that.
            if expected is not None and (expected.doomed or (
                    pending and pending[0] == 'delete' and p_email == email)):
                if not expected.doomed:
                    fig.half_deleted += 1
                    print(f'note: {email} left marked deleted by a kill during its delete',
                          flush=True)
                expected.doomed = True
                continue
            fig.problem(f'{email}: marked deleted, no delete was asked for')
            fig.lost += 1
            continue
        if expected is not None and expected.doomed:
            # The pack of some later delete removes a half-deleted record; until then it stays.
            if rec is None:
                del model.users[email]
            continue
        after = None
        if pending and p_email == email:
            after = pending[2]
        got = user_key(rec[1]) if rec else None
        want = expected.key() if expected else None
        alt = 'absent' if pending and p_email == email and pending[0] == 'delete' else \
            (after.key() if after is not None else None)
        if got == want:
            continue
        if pending and p_email == email and (got == alt or (alt == 'absent' and got is None)):
            continue
        if want is None and got is not None:
            fig.phantoms += 1
            fig.problem(f'{email}: in the table, never added')
        else:
            fig.lost += 1
            fig.problem(f'{email}: table has {got!r}, answered state {want!r}')

    tokens = {}
    for deleted, rec in history:
        msg = rec['MESSAGE'].strip()
        if msg.startswith('old-'):
            continue  # seeded; the check after each completed start looks for them
        tokens.setdefault(msg, []).append((deleted, rec))
    p_token = pending[3] if pending else None
    for token in set(tokens) | set(model.history):
        fig.records_checked += 1
        recs = tokens.get(token, [])
        if len(recs) > 1:
            fig.duplicated += 1
            fig.problem(f'history {token}: {len(recs)} records')
        elif recs and recs[0][0]:
            fig.lost += 1
            fig.problem(f'history {token}: marked deleted')
        elif token in model.history:
            if not recs:
                fig.lost += 1
                fig.problem(f'history {token}: answered, not in the table')
            else:
                email, status = model.history[token]
                rec = recs[0][1]
                if rec['EMAIL'].strip() != email or bool(rec['STATUS']) != bool(status):
                    fig.lost += 1
                    fig.problem(f'history {token}: {rec!r}, answered {email} {status}')
        elif token != p_token:
            fig.phantoms += 1
            fig.problem(f'history {token}: in the table, never answered')

    # The request in flight becomes what the tables show.
    if pending:
        kind, email, after, token = pending
        rec = seen.get(email)
        if kind == 'delete':
            if rec is None:
                model.users.pop(email, None)
        elif rec and not rec[0][0] and after is not None and user_key(rec[0][1]) == after.key():
            model.users[email] = after
        if token is not None and token in tokens:
            model.history[token] = (email, after.status)
        model.pending = None


# ---- the server process -------------------------------------------------------------------

class Install:
    def __init__(self, server, keep):
        self.root = keep or tempfile.mkdtemp(prefix='presendo-crash-')
        os.makedirs(self.root, exist_ok=True)
        self.prog = os.path.join(self.root, 'prog')
        self.system = os.path.join(self.root, 'system')
        self.tmp = os.path.join(self.root, 'tmp')
        for d in (self.prog, self.system, self.tmp):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.tmp, 0o700)
        self.server = os.path.join(self.prog, 'PresendoServer')
        shutil.copy(server, self.server)
        os.chmod(self.server, 0o755)
        key = os.path.join(self.system, SETTINGS_KEY)
        os.makedirs(key, exist_ok=True)
        with open(os.path.join(key, 'values'), 'w') as f:
            f.write('"Logging"=dword:00000001\n"Remove Logs"=dword:00000001\n'
                    '"Remove Logs Days"=dword:00000007\n"Status History"=dword:00000001\n'
                    f'"Status History Days"=dword:{HISTORY_DAYS:08x}\n')
        env = {k: v for k, v in os.environ.items()
               if not k.startswith('PRESENDO_') and k != 'TMPDIR'}
        env['PRESENDO_SYSTEM_DIR'] = self.system
        env['TMPDIR'] = self.tmp
        self.env = env

    def build(self):
        rc = subprocess.run([self.server, 'BuildDB', ADMIN, 'Ada', 'Admin', 'campaign'],
                            cwd=self.prog, env=self.env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            timeout=60).returncode
        if not os.path.exists(os.path.join(self.prog, check_tables.USER_TABLE)):
            raise Failure(f'BuildDB failed ({rc})')

    def start(self):
        self.out = open(os.path.join(self.root, 'console.out'), 'wb')
        return subprocess.Popen([self.server, 'Console'], cwd=self.prog, env=self.env,
                                stdin=subprocess.PIPE, stdout=self.out,
                                stderr=subprocess.STDOUT)


def port_is_free():
    try:
        socket.create_connection(('127.0.0.1', COMMAND_PORT), timeout=1).close()
        return False
    except OSError:
        return True


def wait_serving(proc, limit=20.0):
    """Until our server answers a connection test for our administrator."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise Failure(f'server ended during its start (exit {proc.returncode})')
        try:
            r = exchange(body(2, ADMIN), timeout=2)
            r.int()
            if r.int() == 0:
                return
            raise Failure('another server answers on the command port')
        except OSError:
            time.sleep(0.02)
    raise Failure('server did not start serving')


def kill(proc):
    try:
        proc.send_signal(signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait(timeout=30)


# ---- the load -----------------------------------------------------------------------------

def memo_text(rng, token):
    n = rng.choice((0, 0, rng.randrange(1, 200), rng.randrange(200, 1200),
                    rng.randrange(1200, 4000)))
    text = ''.join(rng.choice('abcdefghij KLMNOP 0123456789,.;\r\n') for _ in range(n))
    return f'{token}:{text}'


class Load:
    def __init__(self, model, rng):
        self.model = model
        self.rng = rng
        self.serial = 0

    def next_request(self):
        m, rng = self.model, self.rng
        self.serial += 1
        n = self.serial
        live = [e for e, u in m.users.items() if not u.doomed]
        roll = rng.random()
        if not live or (roll < 0.12 and len(live) < FILLER_USERS + 40):
            email = f'user{n}@campaign.test'
            return ('add', email, User(), None), body(5, email, 'F' + str(n), 'L' + str(n),
                                                     'pw' + str(n), 0, 0, 0, ADMIN)
        email = rng.choice(live)
        user = m.users[email]
        if roll < 0.22:
            return ('delete', email, None, None), body(7, email, ADMIN)
        if roll < 0.45:
            after = user.copy()
            after.info = memo_text(rng, f'info-{n}')
            return ('info', email, after, None), body(6, email, 0, after.info, ADMIN)
        after = user.copy()
        after.status = rng.randrange(2)
        token = f'st-{n}'
        after.message = token
        source = rng.choice((email, 'Calendar Event', 'Auto Check IN', '(Remote) x', 'desk'))
        return ('status', email, after, token), body(8, email, after.status, token, source)

    def run_one(self):
        """Sends one request; False when the server is gone."""
        pending, payload = self.next_request()
        self.model.pending = pending
        try:
            r = exchange(payload, timeout=10)
        except (OSError, struct.error):
            return False
        r.int()
        result = r.int()
        if result != 0:
            raise Failure(f'request {pending[0]} {pending[1]} answered {result}')
        self.model.apply(pending)
        self.model.pending = None
        self.model.answered += 1
        return True


def seed_old_history(folder, rng, n_seed):
    now = int(time.time())
    rows = [(f'old{i}@campaign.test', rng.randrange(2), f'old-{n_seed}-{i}',
             now - OLD_AGE - rng.randrange(86400), 'R') for i in range(30)]
    check_tables.append_history(folder, rows)
    return len(rows)


def verify_engine_view(model, fig):
    served = get_changes()
    served.pop(ADMIN, None)
    for email, user in model.users.items():
        got = served.pop(email, None)
        if user.doomed:
            continue
        if got != user.key():
            fig.lost += 1
            fig.problem(f'{email}: server loaded {got!r}, tables hold {user.key()!r}')
    for email in served:
        if not email.startswith('user'):
            continue
        if not (email in model.users and model.users[email].doomed):
            fig.phantoms += 1
            fig.problem(f'{email}: loaded by the server, not in the model')


def campaign(args):
    rng = random.Random(args.seed)
    fig = Figures()
    model = Model()
    if not port_is_free():
        raise Failure(f'port {COMMAND_PORT} is in use')
    inst = Install(args.server, args.keep)
    args.root = inst.root
    inst.build()
    load = Load(model, rng)

    proc = inst.start()
    wait_serving(proc)
    for _ in range(FILLER_USERS):
        pending, payload = load.next_request()
        while pending[0] != 'add':
            pending, payload = load.next_request()
        model.pending = pending
        exchange(payload).int()
        model.apply(pending)
        model.pending = None
        model.answered += 1
    started = time.monotonic()
    n_seed = 0
    while fig.kills < args.kills:
        if proc is None:
            n_seed += 1
            seed_old_history(inst.prog, rng, n_seed)
            proc = inst.start()
            if rng.random() < 0.2:
                # Somewhere in the start-up: the load of the tables or the purge.
                time.sleep(rng.uniform(0.0, 0.25))
                kill(proc)
                fig.kills += 1
                fig.startup_kills += 1
                proc = None
                check_after_kill(inst.prog, model, fig)
                continue
            wait_serving(proc)
            # The purge ran before the port opened: no seeded record is left.
            old = sum(1 for d, r in check_tables.read_history(inst.prog)
                      if not d and r['MESSAGE'].startswith('old-'))
            if old:
                fig.problem(f'{old} old history records survived the start-up purge')
            fig.purged += 1
            verify_engine_view(model, fig)
        timer = threading.Timer(rng.uniform(0.03, 1.5), kill, (proc,))
        timer.start()
        while load.run_one():
            pass
        timer.join()
        kill(proc)
        proc = None
        fig.kills += 1
        check_after_kill(inst.prog, model, fig)
        if fig.kills % 25 == 0:
            print(f'.. {fig.kills} kills, {model.answered} requests answered, '
                  f'{fig.records_checked} records checked', flush=True)
    if proc is not None:
        kill(proc)
    elapsed = time.monotonic() - started
    print(f'kills: {fig.kills} ({fig.startup_kills} during start-up)')
    print(f'requests answered: {model.answered}')
    print(f'table checks: {fig.checks}, records checked: {fig.records_checked}')
    print(f'start-up purges completed: {fig.purged}')
    print(f'half-deleted records left by a kill in a pack: {fig.half_deleted}')
    print(f'uncounted record bytes left by a kill in an append: {fig.uncounted_tails}')
    print(f'records lost: {fig.lost}')
    print(f'records duplicated: {fig.duplicated}')
    print(f'records never asked for: {fig.phantoms}')
    print(f'time: {elapsed:.0f} s')
    if fig.problems:
        print(f'kept for a look: {inst.root}')
    elif not args.keep:
        shutil.rmtree(inst.root, ignore_errors=True)
    return 0 if not fig.problems else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    parser.add_argument('--kills', type=int, default=20)
    parser.add_argument('--seed', type=int, default=int(time.time()))
    parser.add_argument('--keep', help='folder to run in, kept afterwards')
    args = parser.parse_args()
    print(f'seed: {args.seed}', flush=True)
    try:
        return campaign(args)
    except Failure as e:
        print(f'FAILED: {e}', flush=True)
        if getattr(args, 'root', None):
            print(f'kept for a look: {args.root}')
        return 1


if __name__ == '__main__':
    sys.exit(main())
