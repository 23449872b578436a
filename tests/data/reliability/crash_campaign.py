#!/usr/bin/python3
"""Crash campaign: runs the real server in console mode in a program folder of its own, loads it
with status changes, new and deleted users (each deletion a pack of the user table), user
information memos with department changes, and new, renamed and deleted departments (each
deletion a pack that also takes the department from its users), kills it with SIGKILL at random
moments (also during its start-up, when the daily maintenance purges old status history), starts
it again, and after every kill checks the tables with an independent reader (python3-dbfread)
against what the server had answered:

- the tables hold every change answered before the kill, and the one request in flight is
  wholly there or not at all: a deleted department together with its users' change, a purge
  with all its old records gone or none;
- no record is there twice, none is marked deleted, none is back after its answered deletion,
  and nothing is there that nobody asked for;
- after every start the server serves (Get Changes) exactly what the tables hold, and the
  start-up purge has removed every history record older than its cutoff.

Usage: crash_campaign.py --server PATH [--kills N] [--seed N] [--keep DIR]
Prints the figures at the end; exit status 0 only when nothing was lost, doubled, marked,
brought back or unreadable.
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
DEPARTMENT_MARKER = '*~*DEPARTMENT*~*'
MAX_DEPARTMENTS = 12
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
    """What the server serves from memory: users (email -> (status, message, userinfo,
    deptid)) and departments (id -> name), those it marks deleted left out."""
    r = exchange(body(4, 0, 0))
    r.int()
    n_users, n_departments = r.int(), r.int()
    r.int(), r.int(), r.int()
    served = State()
    for _ in range(n_users):
        email, _f, _l = r.str(), r.str(), r.str()
        dept, status, message, _dt = r.int(), r.int(), r.str(), r.int()
        _adm, _rec, deleted, _ver = r.int(), r.int(), r.int(), r.int()
        info = r.str()
        if not deleted:
            served.users[email] = (status, message, info, dept)
    for _ in range(n_departments):
        name, dept_id, deleted = r.str(), r.int(), r.int()
        if not deleted:
            served.departments[dept_id] = name
    return served


# ---- what the tables must hold ------------------------------------------------------------

class State:
    """What the tables hold when every answered request is there: users by e-mail as
    (status, message, info, deptid) and departments by id as their name (a department added
    by the request in flight has the id None until the tables show it)."""

    def __init__(self):
        self.users = {}
        self.departments = {}

    def copy(self):
        other = State()
        other.users = dict(self.users)
        other.departments = dict(self.departments)
        return other

    def apply(self, request):
        kind, target, value = request.kind, request.target, request.value
        if kind == 'add':
            self.users[target] = (0, '', '', 0)
        elif kind == 'delete':
            self.users.pop(target, None)
        elif kind in ('info', 'status'):
            self.users[target] = value
        elif kind == 'dadd':
            self.departments[value] = target
        elif kind == 'drename':
            self.departments[target] = value
        elif kind == 'ddelete':
            self.departments.pop(target, None)
            for email, user in self.users.items():
                if user[3] == target:
                    self.users[email] = user[:3] + (0,)


class Request:
    __slots__ = ('kind', 'target', 'value', 'token')

    def __init__(self, kind, target, value=None, token=None):
        self.kind, self.target, self.value, self.token = kind, target, value, token


class Model:
    def __init__(self):
        self.state = State()
        self.history = {}         # token -> (email, status)
        self.pending = None       # the Request in flight
        self.gone_users = set()   # answered deleted, and not added again since
        self.gone_departments = set()
        self.old_records = 0      # seeded old history records the tables hold
        self.answered = 0

    def answered_request(self, request, reply_id=None):
        if request.kind == 'dadd':
            request.value = reply_id
        self.state.apply(request)
        if request.kind == 'delete':
            self.gone_users.add(request.target)
        elif request.kind == 'add':
            self.gone_users.discard(request.target)
        elif request.kind == 'ddelete':
            self.gone_departments.add(request.target)
        if request.token is not None:
            self.history[request.token] = (request.target, request.value[0])
        self.answered += 1


class Figures:
    def __init__(self):
        self.kills = 0
        self.startup_kills = 0
        self.checks = 0
        self.records_checked = 0
        self.lost = 0
        self.duplicated = 0
        self.phantoms = 0
        self.marked = 0
        self.undead = 0
        self.uncounted_tails = 0
        self.purged = 0
        self.kinds_in_flight = {}
        self.problems = []

    def problem(self, text):
        self.problems.append(text)
        print('PROBLEM: ' + text, flush=True)


def table_state(users, fig):
    """The State the user table holds; marked and doubled records are counted as problems."""
    got = State()
    for deleted, rec in users:
        email = rec['EMAIL'].strip()
        if rec['FNAME'].strip().upper() == DEPARTMENT_MARKER:
            key, what = int(rec['DEPTID'] or 0), 'department'
            mapping, value = got.departments, rec['MESSAGE'].strip()
        elif email and email != ADMIN:
            key, what, mapping = email, 'user', got.users
            value = (1 if rec['STATUS'] else 0, rec['MESSAGE'].strip(), rec['USERINFO'] or '',
                     int(rec['DEPTID'] or 0))
        else:
            continue
        fig.records_checked += 1
        if deleted:
            fig.marked += 1
            fig.problem(f'{what} {key}: a record marked deleted is in the table')
            continue
        if key in mapping:
            fig.duplicated += 1
            fig.problem(f'{what} {key}: more than one record')
            continue
        mapping[key] = value
    return got


def same_departments(got, want):
    """Equal, a department with the id None standing for any id not otherwise in use."""
    if len(got) != len(want):
        return False
    unknown = [name for i, name in want.items() if i is None]
    rest = dict(got)
    for i, name in want.items():
        if i is not None and rest.pop(i, None) != name:
            return False
    return sorted(rest.values()) == sorted(unknown)


def explain_records(what, got, want, gone, fig, where):
    """Counts the records (users or departments) that differ between what `where` holds and
    the answered state; gone: the keys answered deleted."""
    for key in set(got) | set(want):
        g, o = got.get(key), want.get(key)
        if g == o:
            continue
        if o is None and key in gone:
            fig.undead += 1
            fig.problem(f'{what} {key}: deleted, and back in {where}')
        elif o is None:
            fig.phantoms += 1
            fig.problem(f'{what} {key} {g!r}: in {where}, never added')
        else:
            fig.lost += 1
            fig.problem(f'{what} {key}: {where} has {g!r}, answered state {o!r}')


def explain(got, old, model, fig):
    """Counts what differs between the tables and the answered state."""
    explain_records('user', got.users, old.users, model.gone_users, fig, 'the table')
    explain_records('department', got.departments, old.departments, model.gone_departments,
                    fig, 'the table')


def check_after_kill(folder, model, fig):
    """Compares the tables with the model after a kill and resolves the request in flight:
    the tables must hold the answered state, or that state with the request in flight wholly
    done, and nothing marked deleted, doubled or back from the dead."""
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

    pending = model.pending
    got = table_state(users, fig)
    old = model.state
    new = None
    if pending is not None:
        fig.kinds_in_flight[pending.kind] = fig.kinds_in_flight.get(pending.kind, 0) + 1
        new = old.copy()
        new.apply(pending)
    if got.users == old.users and same_departments(got.departments, old.departments):
        done = False
    elif new is not None and got.users == new.users and \
            same_departments(got.departments, new.departments):
        done = True
    else:
        explain(got, old, model, fig)
        done = False

    tokens = {}
    old_records = 0
    for deleted, rec in history:
        msg = rec['MESSAGE'].strip()
        fig.records_checked += 1
        if deleted:
            fig.marked += 1
            fig.problem(f'history {msg}: a record marked deleted is in the table')
            continue
        if msg.startswith('old-'):
            old_records += 1
            continue
        tokens.setdefault(msg, []).append(rec)
    # A purge is all or nothing: every seeded old record is there, or none.
    if old_records not in (0, model.old_records):
        fig.lost += 1
        fig.problem(f'{old_records} of {model.old_records} old history records: a purge half done')
    model.old_records = old_records
    p_token = pending.token if pending else None
    for token in set(tokens) | set(model.history):
        recs = tokens.get(token, [])
        if len(recs) > 1:
            fig.duplicated += 1
            fig.problem(f'history {token}: {len(recs)} records')
        elif token in model.history:
            if not recs:
                fig.lost += 1
                fig.problem(f'history {token}: answered, not in the table')
            else:
                email, status = model.history[token]
                if recs[0]['EMAIL'].strip() != email or bool(recs[0]['STATUS']) != bool(status):
                    fig.lost += 1
                    fig.problem(f'history {token}: {recs[0]!r}, answered {email} {status}')
        elif token != p_token:
            fig.phantoms += 1
            fig.problem(f'history {token}: in the table, never answered')

    # The request in flight becomes what the tables show.
    if pending is not None:
        if done:
            reply_id = None
            if pending.kind == 'dadd':
                reply_id = next(i for i, n in got.departments.items()
                                if n == pending.target and i not in old.departments)
            model.answered -= 1  # not answered; counted by answered_request
            model.answered_request(pending, reply_id)
            if p_token is not None and p_token not in tokens:
                del model.history[p_token]  # killed between the user record and its history
        elif p_token is not None and p_token in tokens:
            model.history[p_token] = (pending.target, pending.value[0])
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

LARGE = -1


def memo_text(rng, token):
    n = rng.choice((0, 0, rng.randrange(1, 200), rng.randrange(200, 1200),
                    rng.randrange(1200, 4000), LARGE))
    if n == LARGE:
        # Now and then a large text (within the server's 64 KiB, token included), so that the
        # memo file outgrows its live memos and the server compacts it (a pack with a switch of
        # two files) while kills come.
        n = rng.randrange(30_000, 65_000)
        piece = ''.join(rng.choice('abcdefghij KLMNOP 0123456789,.;\r\n') for _ in range(97))
        return f'{token}:{(piece * (n // len(piece) + 1))[:n]}'
    text = ''.join(rng.choice('abcdefghij KLMNOP 0123456789,.;\r\n') for _ in range(n))
    return f'{token}:{text}'


class Load:
    def __init__(self, model, rng):
        self.model = model
        self.rng = rng
        self.serial = 0

    def next_request(self, kind=None):
        """The next request: (Request, payload)."""
        state, rng = self.model.state, self.rng
        self.serial += 1
        n = self.serial
        live = list(state.users)
        departments = list(state.departments)
        roll = rng.random() if kind is None else 0.0
        if kind == 'add' or not live or (roll < 0.10 and len(live) < FILLER_USERS + 40):
            email = f'user{n}@campaign.test'
            return Request('add', email), body(5, email, 'F' + str(n), 'L' + str(n),
                                               'pw' + str(n), 0, 0, 0, ADMIN)
        if roll < 0.14 and len(departments) < MAX_DEPARTMENTS:
            name = f'dept{n}'
            return Request('dadd', name), body(11, name, ADMIN)
        if roll < 0.17 and departments:
            dept = rng.choice(departments)
            name = f'dept{n}'
            return Request('drename', dept, name), body(13, dept, name, ADMIN)
        if roll < 0.20 and departments:
            dept = rng.choice(departments)
            return Request('ddelete', dept), body(12, dept, ADMIN)
        email = rng.choice(live)
        user = state.users[email]
        if roll < 0.28:
            return Request('delete', email), body(7, email, ADMIN)
        if roll < 0.50:
            info = memo_text(rng, f'info-{n}')
            dept = rng.choice(departments + [0])
            return Request('info', email, (user[0], user[1], info, dept)), \
                body(6, email, dept, info, ADMIN)
        status = rng.randrange(2)
        token = f'st-{n}'
        source = rng.choice((email, 'Calendar Event', 'Auto Check IN', '(Remote) x', 'desk'))
        return Request('status', email, (status, token, user[2], user[3]), token), \
            body(8, email, status, token, source)

    def run_one(self, kind=None):
        """Sends one request; False when the server is gone."""
        request, payload = self.next_request(kind)
        self.model.pending = request
        try:
            r = exchange(payload, timeout=10)
            r.int()
            result = r.int()
            reply_id = r.int() if request.kind == 'dadd' else None
        except (OSError, struct.error):
            return False
        if result != 0:
            raise Failure(f'request {request.kind} {request.target} answered {result}')
        self.model.pending = None
        self.model.answered_request(request, reply_id)
        return True


def seed_old_history(folder, rng, n_seed):
    now = int(time.time())
    rows = [(f'old{i}@campaign.test', rng.randrange(2), f'old-{n_seed}-{i}',
             now - OLD_AGE - rng.randrange(86400), 'R') for i in range(30)]
    check_tables.append_history(folder, rows)
    return len(rows)


def verify_engine_view(model, fig):
    """After a start: the server serves what the tables hold, nothing marked and nothing
    deleted before."""
    served = get_changes()
    served.users.pop(ADMIN, None)
    want = model.state
    explain_records('user', served.users, want.users, model.gone_users, fig,
                    'what the server serves')
    explain_records('department', served.departments, want.departments,
                    model.gone_departments, fig, 'what the server serves')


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
        if not load.run_one('add'):
            raise Failure('server ended while the users were added')
    started = time.monotonic()
    n_seed = 0
    while fig.kills < args.kills:
        if proc is None:
            n_seed += 1
            model.old_records += seed_old_history(inst.prog, rng, n_seed)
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
            model.old_records = 0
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
    print('requests in flight at a kill: ' +
          ', '.join(f'{k} {v}' for k, v in sorted(fig.kinds_in_flight.items())))
    print(f'uncounted record bytes left by a kill in an append: {fig.uncounted_tails}')
    print(f'records lost: {fig.lost}')
    print(f'records duplicated: {fig.duplicated}')
    print(f'records never asked for: {fig.phantoms}')
    print(f'records marked deleted: {fig.marked}')
    print(f'records back from the dead: {fig.undead}')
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
