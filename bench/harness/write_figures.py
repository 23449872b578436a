#!/usr/bin/env python3
"""Writes docs/figures.md, the one page of measured figures, from one run of the benchmarks.

Usage: write_figures.py <folder> [--quick 0|1] [--rounds N] [--seconds S] [--flood N]
                        [--loopback TEXT]

The folder holds what `scripts/bench.sh figures` gathered: command_port.tsv (one line per load:
label, clients, reference and server medians, ratio median, lowest and highest ratio, target,
verdict), one Google Benchmark JSON file per benchmark program (<program>.json),
attacks.txt (the lines of attack_figures.py) and campaign.txt (the crash campaign's summary).
The page goes to standard output.
"""
import argparse
import datetime
import json
import os
import platform
import textwrap

# What each benchmark program measures, in the order the page shows them.
PROGRAMS = [
    ('board_bench', 'Data layer',
     'The board as the server holds it: the password digest, the full load of the user table, '
     'the Get Changes reply of a whole board, the lookup by e-mail, and a status change and an '
     'Update User Info, whose costs must stay level from 1,000 to 100,000 users.'),
    ('memo_bench', 'Memo compaction',
     '30 changes of 1 to 7 MiB texts over three users, with the server\'s compaction check after '
     'each: the time of the 30 changes, the memo file\'s largest and last size, and the texts '
     'written (without compaction the memo file would hold all of them).'),
    ('regtext_bench', 'Registry values file',
     'The parse of a values file of 20,000, 40,000 and 80,000 lines (any local user may send the '
     'settings notice that makes the server read it).'),
    ('xbase_bench', 'Table engine', 'A full scan of a table and one locked change of a record.'),
    ('packet_bench', 'Packets', 'Writing and reading packet bodies of up to 16 MiB.'),
]

# Keys of a Google Benchmark entry that are not user counters.
STANDARD_KEYS = {
    'name', 'family_index', 'per_family_instance_index', 'run_name', 'run_type', 'repetitions',
    'repetition_index', 'threads', 'aggregate_name', 'aggregate_unit', 'iterations', 'real_time',
    'cpu_time', 'time_unit', 'error_occurred', 'error_message', 'big_o', 'rms', 'label'
}

UNITS = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}


def number(value, digits=0):
    return f'{value:,.{digits}f}'


def duration(value, unit):
    """A time in the unit that keeps three significant digits readable."""
    seconds = value * UNITS[unit]
    for name, scale in (('s', 1.0), ('ms', 1e-3), ('µs', 1e-6)):
        if seconds >= scale:
            shown = seconds / scale
            return f'{shown:,.{0 if shown >= 100 else 1 if shown >= 10 else 2}f} {name}'
    return f'{seconds / 1e-9:,.0f} ns'


def counter(name, value):
    if name == 'bytes_per_second':
        return f'{value / (1024 * 1024):,.0f} MiB/s'
    if name == 'items_per_second':
        return f'{value:,.0f} items/s'
    return f'{name} {value:,.1f}'


def medians(path):
    """The median entries of a benchmark program's JSON output, in its order."""
    with open(path) as f:
        data = json.load(f)
    rows = []
    for entry in data.get('benchmarks', []):
        if entry.get('run_type') == 'aggregate' and entry.get('aggregate_name') != 'median':
            continue
        if entry.get('error_occurred'):
            rows.append((entry['run_name'], 'failed: ' + entry.get('error_message', ''), ''))
            continue
        counters = [counter(k, v) for k, v in entry.items()
                    if k not in STANDARD_KEYS and isinstance(v, (int, float))]
        rows.append((entry.get('run_name', entry['name']),
                     duration(entry['real_time'], entry['time_unit']) + ' (CPU ' +
                     duration(entry['cpu_time'], entry['time_unit']) + ')', ', '.join(counters)))
    return data.get('context', {}), rows


def level_table(rows):
    """Status change and Update User Info by board size, the figures that must stay level."""
    sizes = ['1000', '10000', '100000']
    lines = ['| users | ' + ' | '.join(number(int(s)) for s in sizes) + ' |',
             '|---|' + '---:|' * len(sizes)]
    for family, label in (('BM_SetUserStatus', 'one status change'),
                          ('BM_UpdateUserInfo', 'one Update User Info')):
        found = {name.split('/')[1]: time.split(' (')[0] for name, time, _ in rows
                 if name.split('/')[0] == family and '/' in name}
        if found:
            lines.append(f'| {label} | ' + ' | '.join(found.get(s, '-') for s in sizes) + ' |')
    return lines if len(lines) > 2 else []


def command_port(folder):
    path = os.path.join(folder, 'command_port.tsv')
    if not os.path.exists(path):
        return []
    lines = ['| load | clients | reference/s | server/s | server / reference | range | target |',
             '|---|---:|---:|---:|---:|---:|---:|']
    with open(path) as f:
        for line in f:
            label, k, ref, srv, ratio, lo, hi, target, verdict = line.rstrip('\n').split('\t')
            lines.append(f'| {label} | {k} | {number(float(ref))} | {number(float(srv))} | '
                         f'{float(ratio) * 100:.1f}% | {float(lo) * 100:.1f}-{float(hi) * 100:.1f}% '
                         f'| {float(target) * 100:.0f}% {verdict} |')
    return lines


def name_value_table(path, header, separator, skip=()):
    """A two-column table of a file's "name<separator>value" lines; other lines and those whose
    name starts with one of skip are left out."""
    if not os.path.exists(path):
        return []
    lines = [f'| {header[0]} | {header[1]} |', '|---|---|']
    with open(path) as f:
        for line in f:
            name, sep, value = line.rstrip('\n').partition(separator)
            if sep and name.strip() and not name.startswith(skip):
                lines.append(f'| {name.strip()} | {value.strip()} |')
    return lines


def wrapped(lines, width=100):
    """The page's text lines wrapped at the width; table rows and headings stay whole."""
    out = []
    for line in lines:
        if line.startswith(('|', '#')) or len(line) <= width:
            out.append(line)
        else:
            indent = '  ' if line.startswith('- ') else ''
            out += textwrap.wrap(line, width, subsequent_indent=indent,
                                 break_long_words=False, break_on_hyphens=False)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('folder')
    parser.add_argument('--quick', default='0')
    parser.add_argument('--rounds', default='3')
    parser.add_argument('--seconds', default='5')
    parser.add_argument('--flood', default='4000')
    parser.add_argument('--kills', default='300')
    parser.add_argument('--loopback', default="the machine's")
    args = parser.parse_args()

    cpu = ''
    with open('/proc/cpuinfo') as f:
        for line in f:
            if line.startswith('model name'):
                cpu = line.split(':', 1)[1].strip()
                break
    now = datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')
    quick = args.quick == '1'
    out = [
        '# Measured figures',
        '',
        f'Generated by `scripts/bench.sh figures` on {now}: do not edit this page by hand, run '
        'the script again (it rewrites the whole page). Every figure below comes from that one run.',
        '',
        f'- Machine: {os.cpu_count()} cores ({cpu}), Linux {platform.release()}; loopback: '
        f'{args.loopback}; load average {os.getloadavg()[1]:.1f} over the last 5 minutes of the run.',
        f'- Runs: {"quick mode, " if quick else ""}{args.rounds} rounds of {args.seconds} s per '
        f'load and server; benchmark programs {"at 0.1 s a benchmark, median of 3 repetitions" if quick else "median of 9 repetitions"}'
        f'; floods of {number(int(args.flood))} requests; a crash campaign of {args.kills} kills. '
        + ('`BENCH_QUICK=0 scripts/bench.sh figures` takes the full lengths.' if quick else ''),
        '- Builds: Release (the server, the harness and the benchmark programs).',
        '',
        'Absolute rates and times depend on the machine and its other load: compare figures of one '
        'run, and the command port\'s ratios rather than its rates. What each figure measures, and '
        'why the code is shaped for it: [performance.md](performance.md) and '
        '[attacks.md](attacks.md).',
        '',
    ]
    table = command_port(args.folder)
    if table:
        out += ['## Command port against the reference server', '',
                'The real server in console mode and the reference server of bench/harness, given '
                'the same load in alternation (`scripts/bench.sh`; status changes with "Status '
                'History" on); medians of the rounds, the '
                'range is the lowest and highest round\'s ratio, the target the ratio the load '
                'must reach.', ''] + table + ['']
    for program, title, what in PROGRAMS:
        path = os.path.join(args.folder, program + '.json')
        if not os.path.exists(path):
            continue
        _, rows = medians(path)
        out += [f'## {title} (`{program}`)', '', what, '']
        if program == 'board_bench':
            level = level_table(rows)
            if level:
                out += level + ['']
        out += ['| benchmark | time a run (median) | counters |', '|---|---:|---|']
        out += [f'| `{name}` | {time} | {counters} |' for name, time, counters in rows]
        out += ['']
    # attack_figures.py pads each name with two blanks at least
    table = name_value_table(os.path.join(args.folder, 'attacks.txt'), ('attack', 'figure'), '  ')
    if table:
        out += ['## Attack figures', '',
                'The real server under the network attacks that [attacks.md](attacks.md) '
                'lists (`bench/harness/attack_figures.py`), each in a private folder of its '
                'own: memory (VmRSS before, VmHWM after), disk and time.', ''] + table + ['']
    table = name_value_table(os.path.join(args.folder, 'campaign.txt'), ('count', 'value'), ': ',
                             skip=('..', 'kept'))
    if table:
        out += ['## Crash campaign', '',
                'The real server killed with SIGKILL at random moments under load and during its '
                'start-up purge (`scripts/crash-campaign.sh`), both tables checked after every '
                'kill by an independent reader: what a kill may never do is counted in the '
                'records rows, which must all be 0 ([testing.md](testing.md#crash-campaign)).',
                ''] + table + ['']
    print('\n'.join(wrapped(out)).rstrip('\n'))


if __name__ == '__main__':
    main()
