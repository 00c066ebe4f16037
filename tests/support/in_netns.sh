#!/bin/sh
# Runs a test program in a network namespace of its own with only its loopback up, so that it may
# bind the discovery port and send announcements without meeting anything else on this machine.
exec /usr/bin/unshare --net -- /bin/sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
