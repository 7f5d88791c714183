#!/usr/bin/env bash
# Runs the hostapp executable in a tmux terminal as a new user would: answers the notification
# prompt, visits both screens, opens both pages in the managed browser, copies the device ID
# before and after a push token arrives, asks about notifications, turns them off and on in the
# device's settings, delivers pushes, and quits with the end of input; then launches it again on
# the same device, which does not ask again. Every screen is captured; set HOSTAPP_SCREENS_DIR
# to keep them.
set -euo pipefail

exe="${1:?usage: hostapp_tmux_test.sh path/to/hostapp}"
work="$(mktemp -d)"
sock="hostapp-test-$$"
session="hostapp"
screens="${HOSTAPP_SCREENS_DIR:-$work/screens}"
mkdir -p "$screens"
step=0

cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  # The screens stay only where HOSTAPP_SCREENS_DIR asked for them.
  rm -rf "$work"
}
trap cleanup EXIT

tmux -L "$sock" new-session -d -s "$session" -x 100 -y 45 \
  "ZEPHRA_DEVICE_ROOT='$work/device' '$exe'; echo EXIT_STATUS=\$?; sleep 120"

pane() { tmux -L "$sock" capture-pane -p -J -S - -E - -t "$session"; }
# The number of the last non-empty line: what comes after it is the answer to the next input.
mark() { pane | awk 'NF { n = NR } END { print n + 0 }'; }

since=1
send() {
  since="$(mark)"
  tmux -L "$sock" send-keys -t "$session" -l -- "$1"
  tmux -L "$sock" send-keys -t "$session" Enter
}

# Waits until every given text shows up after the last input, then saves the screen.
expect_screen() {
  local name="$1"
  shift
  for _ in $(seq 1 150); do
    local out ok=1
    out="$(pane | tail -n +"$since")"
    for text in "$@"; do
      if ! grep -qF -- "$text" <<<"$out"; then ok=0; break; fi
    done
    if [ "$ok" = 1 ]; then
      step=$((step + 1))
      printf '%s\n' "$out" >"$screens/$(printf '%02d' "$step")-$name.txt"
      return 0
    fi
    sleep 0.1
  done
  echo "FAILED waiting for [$*] on screen '$name'; the terminal shows:" >&2
  pane | tail -n 40 >&2
  exit 1
}

expect_screen permission-prompt '"Approvals" Would Like to Send You Notifications' "1) Allow"
send 1
expect_screen main-screen "== Approvals" "1) Open Approver Page" "2) Administration" "Badge: 0" "Device ID: (none yet)"

send 1
expect_screen browser-approver "== Managed Browser" \
  "Opened: nvbrowser://approvals.example.com/approvals/approver?deviceId=" "(sent by com.example.approvals)"
send 1
expect_screen back-on-main "== Approvals"

send 2
expect_screen admin-screen "== Administration" "Push notifications: [Approved Graphic.png]" "2) Copy Device ID"

send 2
expect_screen no-device-id "No Device ID" "1) OK"
if pane | tail -n +"$since" | grep -qF "copied to clipboard"; then
  echo "FAILED: the app claimed to copy a device ID it does not have" >&2
  exit 1
fi
# Only a whole number of one of the actions taps it.
for bad in 1x 1.9 -18446744073709551615 0 2; do
  send "$bad"
  expect_screen "alert-refuses-$bad" "Choose one of the alert's actions." "No Device ID"
done
send 1
expect_screen admin-again "== Administration"

send t
expect_screen token-delivered "delivered its token"
device_id="$(pane | tail -n +"$since" | grep -oE 'Device ID: [0-9a-f]{64}' | tail -n 1 | cut -d' ' -f3)"
[ -n "$device_id" ] || { echo "FAILED: no 64-digit lower-case device ID shown" >&2; exit 1; }

send 2
expect_screen copied "Success" "Device ID copied to clipboard!"
send 1
send 3
expect_screen notifications-alert "Push Notifications" "Push notifications are enabled for this app. No action necessary."
send 1
expect_screen admin-after-alert "== Administration"
if pane | tail -n +"$since" | grep -qxF "OK"; then
  echo "FAILED: the system log shows between the screens" >&2
  exit 1
fi

# Notifications turned off in the device's settings: the next become-active stores it, and the
# screen shows the rejected image from the foreground after that one.
send s
expect_screen settings "== Settings > Approvals > Notifications" "Allow Notifications: On" "1) Turn Off"
send 1
expect_screen settings-off "Allow Notifications: Off" "1) Turn On"
send 2
expect_screen admin-back-from-settings "== Administration"
send 1
expect_screen browser-admin-first "Opened: nvbrowser://approvals.example.com/approvals/admin"
send 1
expect_screen admin-rejected "== Administration" "Push notifications: [Rejected Graphic.png]"
send 3
expect_screen notifications-disabled-alert "Push notifications are disabled. Go to Settings and allow notifications for this app."
send 1
send s
expect_screen settings-again "Allow Notifications: Off" "1) Turn On"
send 1
expect_screen settings-on "Allow Notifications: On"
send 2
expect_screen admin-back-again "== Administration"

send "n -2"
expect_screen push-bad-count "Usage: n [pending items"

send "n 3"
expect_screen push-with-items "3 pending item(s)" "Badge: 3"
send n
expect_screen push-without-count "without a pending-items count" "Badge: 0"

send 1
expect_screen browser-admin "Opened: nvbrowser://approvals.example.com/approvals/admin"
send 1
send 4
expect_screen main-with-id "== Approvals" "Device ID: $device_id"
send 1
expect_screen browser-approver-with-id "deviceId=$device_id"
send 1
expect_screen home "== Approvals"

# The end of input quits cleanly.
since="$(mark)"
tmux -L "$sock" send-keys -t "$session" C-d
expect_screen goodbye "Quitting Approvals. Goodbye." "EXIT_STATUS=0"

# A relaunch on the same device does not ask for notifications again: the device kept the
# answer.
session="hostapp-relaunch"
tmux -L "$sock" new-session -d -s "$session" -x 100 -y 45 \
  "ZEPHRA_DEVICE_ROOT='$work/device' '$exe'; echo EXIT_STATUS=\$?; sleep 120"
since=1
expect_screen relaunch-main "== Approvals" "1) Open Approver Page"
if pane | grep -qF "Would Like to Send You Notifications"; then
  echo "FAILED: the relaunched app asked for notifications again" >&2
  exit 1
fi
since="$(mark)"
tmux -L "$sock" send-keys -t "$session" C-d
expect_screen relaunch-goodbye "Quitting Approvals. Goodbye." "EXIT_STATUS=0"

echo "hostapp under tmux: $step screens captured${HOSTAPP_SCREENS_DIR:+ in $screens}"
