#!/usr/bin/env bash
# A service announced on the phone's side is seen on the desk's side with the interface it came
# in on, resolves to the phone's address and port, and disappears when its publisher ends; a
# second publisher of the same name moves to the alternative name.
#   avahi-discovery.sh PATH-TO-avahi-probe
set -euo pipefail
probe="$1"
# shellcheck source=netns.sh
. "$(dirname "$0")/netns.sh"

netns_begin
netns_side desk
netns_side phone
netns_avahi desk
netns_avahi phone
type=_vellisto-books._tcp
desk_if="$(netns_ifindex desk vd0)"

netns_bg phone "$W/publish.log" "$probe" publish "CI Phone" "$type" 47011
publisher="$NETNS_LAST_PID"
wait_for_line "$W/publish.log" "^published CI Phone$" || netns_fail "the phone did not publish"

netns_bg desk "$W/browse.log" "$probe" browse "$type" 60
netns_bg desk "$W/browse-direct.log" "$probe" browse "$type" 60 on-event-thread
for log in browse browse-direct; do
  wait_for_line "$W/$log.log" "^CI Phone	$type	local	$desk_if	0$" \
    || netns_fail "the desk did not see CI Phone on interface $desk_if over IPv4 ($log)"
done

for scope in "-1 -1" "$desk_if 0"; do
  # shellcheck disable=SC2086
  resolved="$(in_side desk "$probe" resolve "CI Phone" "$type" local $scope)" \
    || netns_fail "resolving on $scope: $resolved"
  # IPv4 first; the phone's link-local IPv6 address may follow.
  [ "${resolved%%$'\n'*}" = "resolved 10.77.0.2 47011 -1" ] || netns_fail "resolving on $scope gave: $resolved"
done
missing="$(in_side desk "$probe" resolve "Nobody" "$type" local -1 -1)" && netns_fail "resolved a missing service: $missing"
echo "$missing" | grep -q "^error: " || netns_fail "a missing service: $missing"

# The same name from another host on the link takes the next free name.
netns_bg desk "$W/publish-desk.log" "$probe" publish "CI Phone" "$type" 47012
wait_for_line "$W/publish-desk.log" "^published CI Phone #2$" || netns_fail "no alternative name for the collision"
wait_for_line "$W/browse.log" "^CI Phone #2	$type	local	" || netns_fail "the renamed service was not seen"

# What the daemon refuses is an error, not a silent nothing.
long_name="$(printf 'N%.0s' $(seq 64))"
refused="$(in_side phone "$probe" publish "$long_name" "$type" 47013)" && netns_fail "published a 64-byte name"
[ "$refused" = "error: avahi_entry_group: Invalid service name" ] || netns_fail "a 64-byte name: $refused"
refused="$(in_side desk "$probe" browse "no type" 5)" && netns_fail "browsed for an invalid type"
[ "$refused" = "error: avahi_service_browser_new: Invalid service type" ] || netns_fail "an invalid type: $refused"

kill "$publisher"
# The last set no longer holds the phone's service.
for _ in $(seq 100); do
  last="$(awk '/^results /{block=""} {block=block $0 "\n"} END{printf "%s", block}' "$W/browse.log")"
  if ! printf '%s' "$last" | grep -q "^CI Phone	"; then
    netns_pass "seen on interface $desk_if, resolved, renamed on collision, removed"
    exit 0
  fi
  sleep 0.1
done
netns_fail "the removed service is still listed"
