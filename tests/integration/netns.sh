# shellcheck shell=bash
# Network namespaces joined by veth pairs, each side with its own D-Bus system bus and its own
# avahi-daemon, for tests of the local-network route. Source it, then:
#   netns_begin                      # skips (77) unless root with working `ip netns`
#   netns_side desk                  # the first side is the hub: the sender's side
#   netns_side phone                 # every further side gets a veth pair to the hub
#   netns_link desk phone            # one more pair, e.g. a second network between them
#   netns_avahi desk; netns_avahi phone
#   in_side phone CMD… &             # runs CMD inside that side, on that side's bus
#   netns_bg phone LOG CMD…          # the same in the background; killed on exit
# Nothing runs in the machine's own network namespace except the D-Bus daemons, which only
# listen on socket files in the work folder. Everything is removed on every exit.

NETNS_ID="$$"
NETNS_SIDES=()
NETNS_PIDS=()

# Ends every process started here, newest first, so programs leave before their daemons.
netns_stop_all() {
  local i pid
  for ((i = ${#NETNS_PIDS[@]} - 1; i >= 0; i--)); do
    pid="${NETNS_PIDS[$i]}"
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  NETNS_PIDS=()
}

# netns_pass MESSAGE: stops everything, fails if a program reported a sanitizer error on the
# way (in the foreground or while ending), and prints MESSAGE.
netns_pass() {
  netns_stop_all
  local log
  for log in "$W"/*.log "$W"/*.err "$W"/*.out; do
    [ -f "$log" ] || continue
    if grep -Eq "ERROR: (Address|Leak|Thread)Sanitizer|WARNING: ThreadSanitizer|runtime error:" "$log"; then
      netns_fail "sanitizer report in ${log##*/}"
    fi
  done
  echo "PASS: $*"
}

netns_cleanup() {
  local side
  netns_stop_all
  for side in "${NETNS_SIDES[@]}"; do ip netns del "t-$side-$NETNS_ID" 2>/dev/null || true; done
  if [ -n "${W:-}" ] && [ -d "$W" ]; then
    if [ -n "${NETNS_KEEP_LOGS:-}" ]; then echo "logs kept in $W" >&2; else rm -rf "$W"; fi
  fi
}

netns_fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$W"/*.log; do
    [ -f "$log" ] || continue
    echo "--- $log" >&2
    tail -n 40 "$log" >&2
  done
  exit 1
}

# Namespaces left by a run that was killed outright (a CTest time-out, say), whose trap never
# ran: their owner's pid is in the name. Their processes go first, then the namespace.
netns_remove_stale() {
  local ns owner pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^t-[a-z]+-[0-9]+$' || true); do
    owner="${ns##*-}"
    kill -0 "$owner" 2>/dev/null && continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}

netns_begin() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: network namespaces need root" >&2
    exit 77
  fi
  local probe="t-probe-$NETNS_ID"
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "SKIP: ip netns is not possible here" >&2
    exit 77
  fi
  ip netns del "$probe"
  netns_remove_stale
  for tool in dbus-daemon dbus-send avahi-daemon; do
    command -v "$tool" >/dev/null || netns_fail "$tool is not installed (scripts/install-deps)"
  done
  W="$(mktemp -d /tmp/vellisto-netns.XXXXXX)"
  trap netns_cleanup EXIT
  trap 'exit 1' INT TERM HUP
  # avahi-daemon keeps its pid file and socket in this fixed folder; each side mounts a private
  # tmpfs over it inside its own mount namespace.
  mkdir -p /run/avahi-daemon
}

netns_name() { echo "t-$1-$NETNS_ID"; }

# netns_side NAME: a namespace with loopback up. The first side is the hub; every further side
# is linked to it at once (netns_link).
netns_side() {
  local side="$1" ns
  ns="$(netns_name "$side")"
  ip netns add "$ns"
  NETNS_SIDES+=("$side")
  ip -n "$ns" link set lo up
  if [ "${#NETNS_SIDES[@]}" -eq 1 ]; then
    NETNS_HUB="$side"
  else
    netns_link "$NETNS_HUB" "$side"
  fi
}

# netns_link A B: veth pair number n (0, 1, … in order of creation) between sides A and B, on
# the subnet 10.77.n.0/24: A's end "v<A's first letter>n" at 10.77.n.1, B's end
# "v<B's first letter>n" at 10.77.n.2. Call it before netns_avahi of either side.
NETNS_LINKS=0
netns_link() {
  local a="$1" b="$2" n="$NETNS_LINKS"
  local nsa nsb
  nsa="$(netns_name "$a")"
  nsb="$(netns_name "$b")"
  local ifa="v${a:0:1}$n" ifb="v${b:0:1}$n"
  ip link add "$ifa" netns "$nsa" type veth peer name "$ifb" netns "$nsb"
  ip -n "$nsa" addr add "10.77.$n.1/24" dev "$ifa"
  ip -n "$nsb" addr add "10.77.$n.2/24" dev "$ifb"
  ip -n "$nsa" link set "$ifa" up
  ip -n "$nsb" link set "$ifb" up
  eval "NETNS_IFACES_$a=\"\${NETNS_IFACES_$a:-} $ifa\""
  eval "NETNS_IFACES_$b=\"\${NETNS_IFACES_$b:-} $ifb\""
  NETNS_LINKS=$((n + 1))
}

# The interface index of IFACE inside SIDE.
netns_ifindex() { ip -n "$(netns_name "$1")" -o link show "$2" | cut -d: -f1; }

netns_bus() { echo "unix:path=$W/$1-bus.sock"; }

# in_side SIDE CMD…: runs CMD in SIDE's namespace with SIDE's bus as the system bus.
in_side() {
  local side="$1"
  shift
  ip netns exec "$(netns_name "$side")" env DBUS_SYSTEM_BUS_ADDRESS="$(netns_bus "$side")" "$@"
}

# netns_bg SIDE LOG CMD…: in_side in the background, output to LOG, killed on exit.
netns_bg() {
  local side="$1" log="$2"
  shift 2
  # A plain command, not in_side: $! must be the program itself, not a subshell around it.
  ip netns exec "$(netns_name "$side")" env DBUS_SYSTEM_BUS_ADDRESS="$(netns_bus "$side")" "$@" >"$log" 2>&1 &
  NETNS_PIDS+=("$!")
  # shellcheck disable=SC2034 # for the scripts that source this file
  NETNS_LAST_PID="$!"
}

# wait_for_line FILE PATTERN [SECONDS]: waits until FILE has a line matching the extended
# regular expression PATTERN.
wait_for_line() {
  local file="$1" pattern="$2" seconds="${3:-20}"
  for _ in $(seq $((seconds * 10))); do
    grep -Eq -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# netns_avahi SIDE: a D-Bus system bus of its own and an avahi-daemon that serves only the
# side's veth interfaces, IPv4 only, with no wide-area lookups and no host records beyond
# the addresses.
netns_avahi() {
  local side="$1" ifaces
  eval "ifaces=\"\${NETNS_IFACES_$side:-}\""
  local list
  read -ra list <<<"$ifaces"
  ifaces="$(IFS=,; echo "${list[*]}")"
  [ -n "$ifaces" ] || netns_fail "side $side has no interfaces"
  cat >"$W/$side-bus.conf" <<CONF
<busconfig>
  <type>system</type>
  <listen>unix:path=$W/$side-bus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$W/$side-bus.conf" --fork --print-pid >"$W/$side-bus.pid" \
    || netns_fail "dbus-daemon for $side did not start"
  NETNS_PIDS+=("$(cat "$W/$side-bus.pid")")
  cat >"$W/$side-avahi.conf" <<CONF
[server]
host-name=ci-$side
use-ipv4=yes
use-ipv6=no
allow-interfaces=$ifaces
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
  netns_avahi_daemon "$side"
}

# netns_avahi_daemon SIDE: starts SIDE's avahi-daemon on the bus and with the configuration that
# netns_avahi made, and waits until it runs; its pid is then in NETNS_LAST_PID. Called again
# after the daemon was stopped, it starts it anew (a restart).
netns_avahi_daemon() {
  local side="$1"
  netns_bg "$side" "$W/$side-avahi.log" sh -c \
    "mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f '$W/$side-avahi.conf' --no-drop-root --no-chroot --no-rlimits --debug"
  # Running (state 2) once the daemon has announced its host name on the link.
  for _ in $(seq 100); do
    if dbus-send --bus="$(netns_bus "$side")" --print-reply --dest=org.freedesktop.Avahi / \
      org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q "int32 2"; then
      return 0
    fi
    sleep 0.1
  done
  netns_fail "avahi-daemon for $side did not start"
}

# netns_keyring: a D-Bus session bus on a socket file and an unlocked gnome-keyring on it, for
# the sender's pairing key. Programs get it through "${KEYRING_ENV[@]}" (an env prefix), in any
# namespace: the bus is a socket file, not an abstract socket bound to one network namespace.
netns_keyring() {
  command -v gnome-keyring-daemon >/dev/null || netns_fail "gnome-keyring is not installed (scripts/install-deps)"
  mkdir -p "$W/home" "$W/data" "$W/run"
  chmod 700 "$W/run"
  local bus="unix:path=$W/session-bus.sock"
  dbus-daemon --session --address="$bus" --fork --print-pid >"$W/session-bus.pid" \
    || netns_fail "the session bus did not start"
  NETNS_PIDS+=("$(cat "$W/session-bus.pid")")
  # No DISPLAY: a locked keyring must not open an unlock prompt somewhere and wait.
  KEYRING_ENV=(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$W/home" XDG_DATA_HOME="$W/data"
    XDG_RUNTIME_DIR="$W/run" XDG_CACHE_HOME="$W/home/.cache" XDG_CONFIG_HOME="$W/home/.config"
    DBUS_SESSION_BUS_ADDRESS="$bus")
  printf %s test-password | "${KEYRING_ENV[@]}" gnome-keyring-daemon --unlock --components=secrets \
    >"$W/keyring.log" 2>&1 || netns_fail "gnome-keyring did not start"
  local pid=""
  for _ in $(seq 100); do
    pid="$(dbus-send --bus="$bus" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null \
      | awk '/uint32/ {print $2}')" || true
    [ -n "$pid" ] && break
    sleep 0.1
  done
  [ -n "$pid" ] || netns_fail "gnome-keyring is not on the session bus"
  NETNS_PIDS+=("$pid")
}
