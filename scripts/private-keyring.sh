# Sourced (not run) by the scripts that work inside a private D-Bus session
# (dbus-run-session): the throwaway keyring the program's credential store
# talks to there.

# Starts an unlocked keyring with a random password whose files live below
# $1, and returns once it serves. Sets keyring_pid to the daemon's process.
start_private_keyring() {
  local home="$1"
  export XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' |
    gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
  # The daemon returns before it owns its bus name; a client that came too
  # early would start a second, locked keyring that asks for a password.
  for _ in $(seq 1 250); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean true' && break
    sleep 0.02
  done
  keyring_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ {print $2}')
}

# Stores the fake platform's built-in login as the program's DXtrade login.
store_demo_login() {
  printf %s demo | secret-tool store --label="vexmoril username" service vexmoril username username
  printf %s demo-password | secret-tool store --label="vexmoril password" service vexmoril username password
}
