#!/usr/bin/env bash
# Measures the server's command port against the limit of its design: the reference server of
# bench/harness (serial accept, read one request, answer, close; no table work) and the real
# server in console mode take the same load from the load generator, in alternation, on
# loopback. Prints each rate and the ratio server / reference (median over the rounds).
#
#   scripts/bench.sh            3 rounds of 5 s per load and server
#   BENCH_ROUNDS=5 BENCH_SECONDS=10 scripts/bench.sh
#   scripts/bench.sh attacks    the figures of the network attacks instead (memory, disk, time:
#                               bench/harness/attack_figures.py; BENCH_FLOOD requests per flood)
#   scripts/bench.sh figures    rewrites docs/figures.md, the one place of the measured figures:
#                               the command port's loads, the benchmark programs of bench/, the
#                               attack figures and a crash campaign (seed CAMPAIGN_SEED, default
#                               20261216). Quick by default (2 rounds of 2 s, short benchmark
#                               runs, floods of 1,000 requests, 20 kills: a few minutes);
#                               BENCH_QUICK=0 takes the full lengths above and 300 kills
#                               (BENCH_ROUNDS, BENCH_SECONDS, BENCH_FLOOD and BENCH_KILLS still
#                               apply)
#
# The server always listens on TCP 23079, the reference on BENCH_REF_PORT (23179). Where the
# script may make a network namespace (root, unshare), it runs in one of its own, whose loopback
# nobody else uses: a server or test elsewhere on the machine can neither hold the fixed port
# nor take part in the load (BENCH_NETNS=0 uses the machine's loopback). Everything runs in a
# private temporary folder (program folders, system dir, TMPDIR), removed at the end together
# with every process the script started. BENCH_JOBS (default: the machine's cores) bounds the
# build's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${BENCH_NETNS:-1}" != 0 ] && [ -z "${BENCH_IN_NETNS:-}" ] &&
    unshare --net true 2>/dev/null; then
    exec unshare --net env BENCH_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' \
        "$0" "$@"
fi

mode=${1:-load}
quick=0
[ "$mode" = figures ] && [ "${BENCH_QUICK:-1}" != 0 ] && quick=1
if [ "$quick" = 1 ]; then
    rounds=${BENCH_ROUNDS:-2}
    seconds=${BENCH_SECONDS:-2}
    flood=${BENCH_FLOOD:-1000}
    kills=${BENCH_KILLS:-20}
else
    rounds=${BENCH_ROUNDS:-3}
    seconds=${BENCH_SECONDS:-5}
    flood=${BENCH_FLOOD:-4000}
    kills=${BENCH_KILLS:-300}
fi
ref_port=${BENCH_REF_PORT:-23179}
build=${BENCH_BUILD_DIR:-$root/build-bench}
server_port=23079

# ---- build -------------------------------------------------------------------------------
# The benchmark programs of bench/ whose figures docs/figures.md carries (the monitor's status
# list needs a desktop build and is left out).
benches=(board_bench memo_bench regtext_bench packet_bench xbase_bench)
targets=(PresendoServer presendo_make_bench_board)
[ "$mode" = figures ] && targets+=("${benches[@]}")
build_log=$(mktemp "${TMPDIR:-/tmp}/presendo-bench-build.XXXXXX")
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPRESENDO_TESTS=OFF \
    -DPRESENDO_MONITOR=OFF -DPRESENDO_FUZZ=OFF -DPRESENDO_SANITIZE=OFF &&
    cmake --build "$build" -j"${BENCH_JOBS:-$(nproc)}" --target "${targets[@]}"; } \
    >"$build_log" 2>&1; then
    cat "$build_log" >&2
    rm -f "$build_log"
    exit 1
fi
rm -f "$build_log"

# Outside a namespace of its own the server's fixed ports are shared with the tests.
port_lock=()
[ -n "${BENCH_IN_NETNS:-}" ] || port_lock=(flock /tmp/presendo-e2e-ports.lock)
if [ "$mode" = attacks ]; then
    exec "${port_lock[@]}" python3 bench/harness/attack_figures.py "$build/bin/PresendoServer" \
        "$flood"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/presendo-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT  # until the processes' cleanup below takes over
mkdir -p "$work/bin" "$work/system" "$work/tmp"
gcc -O2 -Wall -Wextra -o "$work/bin/refserver" bench/harness/refserver.c
gcc -O2 -Wall -Wextra -pthread -o "$work/bin/loadgen" bench/harness/loadgen.c
export PRESENDO_SYSTEM_DIR="$work/system"
export TMPDIR="$work/tmp"

# ---- processes ---------------------------------------------------------------------------
server_pid=""
server_fd=""
ref_pid=""

stop_reference() {
    if [ -n "$ref_pid" ]; then
        kill -TERM "$ref_pid" 2>/dev/null || true
        wait "$ref_pid" 2>/dev/null || true
        ref_pid=""
    fi
}

# Asks the console server to stop with "x"; kills it when it is still there after 10 s.
stop_server() {
    if [ -n "$server_pid" ]; then
        if [ -n "$server_fd" ]; then
            printf 'x' >&"$server_fd" 2>/dev/null || true
        fi
        for _ in $(seq 100); do
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
    fi
    if [ -n "$server_fd" ]; then
        exec {server_fd}>&-
        server_fd=""
    fi
}

cleanup() {
    stop_server
    stop_reference
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

listening() {
    ss -Hltn "sport = :$1" 2>/dev/null | grep -q LISTEN
}

# Waits (at most 5 minutes) until nobody listens on the port: a test run on this machine may
# hold the server's fixed port for a while.
wait_port_free() {
    for _ in $(seq 3000); do
        listening "$1" || return 0
        sleep 0.1
    done
    echo "bench: port $1 stays taken; stop what listens there and run again" >&2
    exit 1
}

# Waits (at most 20 s) until the process listens on the port; fails when it ends first or when
# another process took the port meanwhile.
wait_listening() {
    local pid=$1 port=$2
    for _ in $(seq 200); do
        if ss -Hltnp "sport = :$port" 2>/dev/null | grep -q "pid=$pid,"; then
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "bench: process $pid does not listen on port $port" >&2
    exit 1
}

# A program folder with a board of N users: the server's program, its tables and its logs.
make_board() {
    local users=$1 folder="$work/board-$1"
    mkdir -p "$folder"
    cp "$build/bin/PresendoServer" "$folder/PresendoServer"
    "$build/bin/presendo_make_bench_board" "$folder" "$users" \
        "$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')" >/dev/null
    echo "$folder"
}

# Starts the server in console mode in the folder, its console input a pipe that stays open.
start_server() {
    local folder=$1
    wait_port_free "$server_port"
    mkfifo "$work/console"
    (cd "$folder" && exec ./PresendoServer Console <"$work/console" >"$folder/console.log" 2>&1) &
    server_pid=$!
    exec {server_fd}>"$work/console"
    rm -f "$work/console"
    wait_listening "$server_pid" "$server_port"
}

start_reference() {
    wait_port_free "$ref_port"
    "$work/bin/refserver" --port "$ref_port" --seconds 3600 "$@" 2>>"$work/refserver.log" &
    ref_pid=$!
    wait_listening "$ref_pid" "$ref_port"
}

# One load run; prints "rps failures non-zero-results".
run_load() {
    local port=$1 op=$2 k=$3 users=$4 out
    out=$("$work/bin/loadgen" --port "$port" --op "$op" --concurrency "$k" --users "$users" \
        --seconds "$seconds" --requests 20000000 || true)
    local rps failures nonzero
    rps=$(sed -n 's/^RESULT .* rps=\([0-9.]*\) .*/\1/p' <<<"$out")
    failures=$(sed -n 's/^RESULT .* failures=\([0-9]*\).*/\1/p' <<<"$out")
    nonzero=$(sed -n 's/^non-zero result code *\([0-9]*\).*/\1/p' <<<"$out")
    echo "${rps:-0} ${failures:-1} ${nonzero:-0}"
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2];
                                        else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

results=()
problems=0
# In figures mode the runs' results are gathered here for bench/harness/write_figures.py.
figures=""
if [ "$mode" = figures ]; then
    figures="$work/figures"
    mkdir -p "$figures"
fi

# Runs the load against the reference and the server in turn, each round starting with the
# other one, and records the medians and the ratio.
measure() {
    local label=$1 op=$2 k=$3 users=$4 target=$5
    local ref_rates=() srv_rates=() ratios=()
    for round in $(seq "$rounds"); do
        local order=(ref srv)
        if [ $((round % 2)) -eq 0 ]; then order=(srv ref); fi
        local ref_r="" srv_r=""
        for who in "${order[@]}"; do
            local port=$ref_port
            [ "$who" = srv ] && port=$server_port
            read -r rps failures nonzero <<<"$(run_load "$port" "$op" "$k" "$users")"
            if [ "$failures" != 0 ] || [ "$nonzero" != 0 ]; then
                echo "bench: $label on $who: $failures failures, $nonzero non-zero results" >&2
                problems=$((problems + 1))
            fi
            if [ "$who" = ref ]; then ref_r=$rps; else srv_r=$rps; fi
            sleep 1
        done
        ref_rates+=("$ref_r")
        srv_rates+=("$srv_r")
        ratios+=("$(awk -v s="$srv_r" -v r="$ref_r" 'BEGIN { printf "%.3f", (r > 0 ? s / r : 0) }')")
        echo "  $label round $round: reference $ref_r/s, server $srv_r/s" >&2
    done
    local ref_m srv_m ratio_m ratio_lo ratio_hi verdict
    ref_m=$(printf '%s\n' "${ref_rates[@]}" | median)
    srv_m=$(printf '%s\n' "${srv_rates[@]}" | median)
    ratio_m=$(printf '%s\n' "${ratios[@]}" | median)
    ratio_lo=$(printf '%s\n' "${ratios[@]}" | sort -g | head -1)
    ratio_hi=$(printf '%s\n' "${ratios[@]}" | sort -g | tail -1)
    verdict=$(awk -v m="$ratio_m" -v t="$target" 'BEGIN { print (m >= t ? "met" : "MISSED") }')
    results+=("$(printf '%-34s %3s %12.0f %12.0f %7.1f%% %6.1f-%5.1f%% %5.0f%% %s' "$label" "$k" \
        "$ref_m" "$srv_m" "$(awk -v m="$ratio_m" 'BEGIN { print m * 100 }')" \
        "$(awk -v m="$ratio_lo" 'BEGIN { print m * 100 }')" \
        "$(awk -v m="$ratio_hi" 'BEGIN { print m * 100 }')" \
        "$(awk -v t="$target" 'BEGIN { print t * 100 }')" "$verdict")")
    if [ -n "$figures" ]; then
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$k" "$ref_m" "$srv_m" \
            "$ratio_m" "$ratio_lo" "$ratio_hi" "$target" "$verdict" >>"$figures/command_port.tsv"
    fi
}

echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
    "Linux $(uname -r)"
if [ -n "${BENCH_IN_NETNS:-}" ]; then
    echo "Loopback: a network namespace of this run's own"
else
    echo "Loopback: the machine's"
fi
echo "Runs: $rounds rounds of ${seconds} s per load and server, in alternation"
echo

# ---- 1,000 users: status changes with "Status History" on, connection tests --------------
board=$(make_board 1000)
start_reference
start_server "$board"
# Four clients saturate the one serial thread: a lower target there.
measure "Set User Status, 1,000 users" set-status 1 1000 0.50
measure "Set User Status, 1,000 users" set-status 4 1000 0.35
for k in 1 4; do
    measure "Connection Test, 1,000 users" connection-test "$k" 1000 0.85
done
stop_server
stop_reference

# ---- 10,000 users: the whole board, against a reference reply of the same size -----------
board=$(make_board 10000)
start_server "$board"
reply_size=$("$work/bin/loadgen" --port "$server_port" --op get-changes --requests 1 \
    --seconds 5 | sed -n 's/^REPLY max_body=\([0-9]*\)/\1/p')
if [ -z "$reply_size" ]; then
    echo "bench: the server gave no Get Changes reply" >&2
    exit 1
fi
start_reference --reply-size "$reply_size"
for k in 1 4; do
    measure "Get Changes, 10,000 users ($((reply_size / 1024)) KiB)" get-changes "$k" 10000 0.50
done
stop_server
stop_reference

echo
printf '%-34s %3s %12s %12s %8s %13s %6s\n' "load" "K" "reference/s" "server/s" "ratio" \
    "range" "target"
printf '%s\n' "${results[@]}"
if [ "$problems" -ne 0 ]; then
    echo "bench: $problems runs had failures or non-zero results (see above)" >&2
    exit 1
fi
[ "$mode" = figures ] || exit 0

# ---- figures: the benchmark programs, the attacks, then docs/figures.md -------------------
if [ "$quick" = 1 ]; then
    bench_args=(--benchmark_min_time=0.1 --benchmark_repetitions=3)
else
    bench_args=(--benchmark_repetitions=9)
fi
for bench in "${benches[@]}"; do
    echo "== $bench" >&2
    "$build/bin/$bench" "${bench_args[@]}" --benchmark_report_aggregates_only=true \
        --benchmark_out="$figures/$bench.json" --benchmark_out_format=json >&2
done
echo "== attack figures" >&2
"${port_lock[@]}" python3 bench/harness/attack_figures.py "$build/bin/PresendoServer" "$flood" |
    tee "$figures/attacks.txt" >&2
echo "== crash campaign" >&2
# In a namespace of its own the campaign has the fixed port to itself; elsewhere it takes the
# tests' port lock.
ports_locked=0
[ -n "${BENCH_IN_NETNS:-}" ] && ports_locked=1
PRESENDO_SERVER="$build/bin/PresendoServer" CAMPAIGN_SEED="${CAMPAIGN_SEED:-20261216}" \
    PRESENDO_PORTS_LOCKED=$ports_locked scripts/crash-campaign.sh "$kills" |
    tee "$figures/campaign.txt" >&2
loopback="the machine's"
[ -n "${BENCH_IN_NETNS:-}" ] && loopback="a network namespace of the run's own"
python3 bench/harness/write_figures.py "$figures" --quick "$quick" --rounds "$rounds" \
    --seconds "$seconds" --flood "$flood" --kills "$kills" --loopback "$loopback" \
    >"$work/figures.md"
mv "$work/figures.md" docs/figures.md
echo "bench: wrote docs/figures.md" >&2
