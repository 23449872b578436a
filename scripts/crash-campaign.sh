#!/usr/bin/env bash
# Crash campaign: kills a real server with SIGKILL KILLS times (default 20) at random moments
# under load and during its start-up purge, restarts it, and checks after every kill that the
# tables still hold every answered change, once, readable by an independent xBase reader.
# The server program is $PRESENDO_SERVER (default build/bin/PresendoServer); $CAMPAIGN_SEED
# repeats a campaign; $CAMPAIGN_DIR keeps its folder for a look afterwards. Needs the command
# port 23079: it waits for the machine-wide lock of the fixed ports that the end-to-end tests
# take, unless its caller holds that lock already (PRESENDO_PORTS_LOCKED=1).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kills=${1:-20}
server=${PRESENDO_SERVER:-$root/build/bin/PresendoServer}
if [ ! -x "$server" ]; then
    echo "no server program at $server (build it, or set PRESENDO_SERVER)" >&2
    exit 2
fi
args=(--server "$server" --kills "$kills")
[ -n "${CAMPAIGN_SEED:-}" ] && args+=(--seed "$CAMPAIGN_SEED")
[ -n "${CAMPAIGN_DIR:-}" ] && args+=(--keep "$CAMPAIGN_DIR")
if [ "${PRESENDO_PORTS_LOCKED:-0}" != 1 ]; then
    exec 9>>/tmp/presendo-e2e-ports.lock
    flock 9
fi
# The Debian interpreter: it has python3-dbfread, whatever python3 comes first on the PATH.
exec /usr/bin/python3 "$root/tests/data/reliability/crash_campaign.py" "${args[@]}"
