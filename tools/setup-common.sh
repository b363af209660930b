# Shared by the setup scripts (sourced, not run): failing with one line, and installing
# Debian packages, only the missing ones.

setup_fail() {
  echo "setup: $*" >&2
  exit 1
}

# Runs a command as root: directly when we are root, through sudo otherwise.
setup_as_root() {
  if ((EUID == 0)); then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    setup_fail "installing Debian packages needs root: run $* as root, then this setup again"
  fi
}

SETUP_APT_UPDATED=0
setup_apt_update() {
  ((SETUP_APT_UPDATED)) && return 0
  local log
  log="$(mktemp)"
  if ! setup_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq >"$log" 2>&1; then
    local why
    why="$(grep -m1 -E '^(E|Err|W):' "$log" || tail -n1 "$log")"
    rm -f "$log"
    setup_fail "apt-get update failed (${why:-no message}); check access to the Debian package registry, then run $SETUP_RETRY again"
  fi
  rm -f "$log"
  SETUP_APT_UPDATED=1
}

setup_is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# setup_apt_install PACKAGE... - installs those not installed yet; stops with one line on failure.
setup_apt_install() {
  local missing=() p
  for p in "$@"; do
    setup_is_installed "$p" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "setup: installing Debian packages: ${missing[*]}"
  setup_apt_update
  local log
  log="$(mktemp)"
  if ! setup_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >"$log" 2>&1; then
    local why
    why="$(grep -m1 -E '^E:' "$log" || tail -n1 "$log")"
    rm -f "$log"
    setup_fail "installing ${missing[*]} from Debian failed (apt-get: ${why:-no message}); mend what apt-get reports or the access to the Debian package registry, then run $SETUP_RETRY again"
  fi
  rm -f "$log"
}
