#!/usr/bin/env bash
# A PostgreSQL 15 server of a caller's own, for tests and benchmarks:
#   scripts/postgres_server.sh start DIR [ADDRESS [PORT]]
#   scripts/postgres_server.sh stop DIR
# `start` makes the cluster in DIR/data on first use (Debian's binaries in
# /usr/lib/postgresql/15/bin), runs it as the unprivileged user "vextra-pg"
# when called as root (made here if missing) or as the caller otherwise,
# listening only on a Unix socket in DIR and on ADDRESS:PORT (both drawn when
# not given: an address 127.A.B.C of its own, port 5432), waits until it
# accepts connections and prints its URI, postgresql://vextra:PASSWORD@ADDRESS:PORT/vextra.
# A later `start` of the same DIR keeps the data, the address and the port.
# The socket URI is in DIR/socket_uri (no password: only the server's user and
# root may open the socket). `stop` ends the server fast (open connections are
# cut, committed data kept) and does nothing when none runs; both are safe to
# call twice. Overrides: VEXTRA_PG_BIN, VEXTRA_PG_USER.
set -euo pipefail

pg_bin=${VEXTRA_PG_BIN:-/usr/lib/postgresql/15/bin}
server_user=${VEXTRA_PG_USER:-vextra-pg}

die() {
  echo "postgres_server.sh: $*" >&2
  exit 1
}

usage() {
  die "usage: postgres_server.sh start DIR [ADDRESS [PORT]] | stop DIR"
}

# Runs a command as the server's user (root) or as the caller (anyone else:
# the server refuses to run as root, and an ordinary user owns its own files).
as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$server_user" -- "$@"
  else
    "$@"
  fi
}

ensure_server_user() {
  [ "$(id -u)" -eq 0 ] || return 0
  id -u "$server_user" >/dev/null 2>&1 && return 0
  # Two servers started at once both find the user missing: one adds it.
  (
    flock 9
    id -u "$server_user" >/dev/null 2>&1 ||
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$server_user"
  ) 9>"$(if [ -d /run/lock ]; then echo /run/lock; else echo /tmp; fi)/vextra-pg-user.lock"
  id -u "$server_user" >/dev/null 2>&1 || die "cannot make the user $server_user"
}

draw_address() {
  echo "127.$((RANDOM % 253 + 2)).$((RANDOM % 256)).$((RANDOM % 254 + 1))"
}

server_running() {
  [ -d "$dir/data" ] && as_server "$pg_bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1
}

write_listen_conf() {
  cat >"$dir/data/vextra_listen.conf" <<CONF
listen_addresses = '$address'
port = $port
unix_socket_directories = '$dir'
unix_socket_permissions = 0700
CONF
  [ "$(id -u)" -eq 0 ] && chown "$server_user:" "$dir/data/vextra_listen.conf"
  printf '%s %s\n' "$address" "$port" >"$dir/listen"
}

print_uri() {
  local password
  password=$(cat "$dir/password")
  echo "postgresql:///vextra?host=$dir&port=$port&user=vextra" >"$dir/socket_uri"
  echo "postgresql://vextra:$password@$address:$port/vextra" >"$dir/uri"
  cat "$dir/uri"
}

init_cluster() {
  [ -x "$pg_bin/initdb" ] || die "no PostgreSQL 15 in $pg_bin (Debian package postgresql-15)"
  # The server's user must reach DIR through its parents.
  if [ "$(id -u)" -eq 0 ]; then
    chown "$server_user:" "$dir"
    runuser -u "$server_user" -- test -x "$dir" -a -w "$dir" ||
      die "$dir cannot be reached by $server_user (a parent directory is closed to others)"
  fi
  chmod 700 "$dir"
  # Letters and digits only, so it stands in a URI as it is.
  (umask 077; head -c 4096 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 24 >"$dir/password")
  [ "$(id -u)" -eq 0 ] && chown "$server_user:" "$dir/password"
  # The fresh cluster's files are not flushed one by one (a test's data dies
  # with its machine anyway); the running server keeps fsync on.
  (cd "$dir" && as_server "$pg_bin/initdb" -D "$dir/data" -U vextra --pwfile="$dir/password" \
    --auth-local=trust --auth-host=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 --no-instructions --no-sync) \
    >"$dir/initdb.log" 2>&1 || die "initdb failed: $(tail -n 5 "$dir/initdb.log")"
  # Settings of this server, apart from where it listens; fsync stays on.
  cat >>"$dir/data/postgresql.conf" <<'CONF'
# Added for a test server of its own.
max_connections = 300
logging_collector = off
log_line_prefix = '%m [%p] '
include_if_exists = 'vextra_listen.conf'
CONF
}

start() {
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  ensure_server_user
  # Unix socket paths hold at most 107 bytes.
  [ ${#dir} -le 90 ] || die "$dir is too long a path for the server's socket"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    rm -rf "$dir/data"
    init_cluster
  fi

  local given_address=${1:-} given_port=${2:-}
  if [ -n "$given_address" ]; then
    address=$given_address
    port=${given_port:-5432}
  elif [ -f "$dir/listen" ]; then
    read -r address port <"$dir/listen"
    [ -n "$given_port" ] && port=$given_port
  else
    address=$(draw_address)
    port=${given_port:-5432}
  fi

  if server_running; then
    print_uri
    return 0
  fi

  # A drawn address already taken by someone else: draw another.
  for _ in 1 2 3 4 5; do
    write_listen_conf
    if (cd "$dir" && as_server "$pg_bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start) \
      >"$dir/pg_ctl.log" 2>&1; then
      # First start: the database the URI names.
      if ! as_server "$pg_bin/psql" -X -q -h "$dir" -p "$port" -U vextra -d postgres -tAc \
        "SELECT 1 FROM pg_database WHERE datname = 'vextra'" | grep -q 1; then
        as_server "$pg_bin/createdb" -h "$dir" -p "$port" -U vextra vextra ||
          die "cannot create the database vextra"
      fi
      print_uri
      return 0
    fi
    if [ -n "$given_address" ] || [ -n "$given_port" ] || ! tail -n 20 "$dir/server.log" 2>/dev/null |
      grep -q "could not bind\|Address already in use"; then
      break
    fi
    address=$(draw_address)
  done
  die "the server did not start on $address port $port: $(tail -n 5 "$dir/server.log" 2>/dev/null)"
}

stop() {
  [ -d "$dir" ] || return 0
  dir=$(cd "$dir" && pwd)
  [ -f "$dir/data/postmaster.pid" ] || return 0
  local pid
  pid=$(head -n 1 "$dir/data/postmaster.pid" 2>/dev/null || true)
  if ! (cd "$dir" && as_server "$pg_bin/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop) >/dev/null 2>&1; then
    (cd "$dir" && as_server "$pg_bin/pg_ctl" -D "$dir/data" -m immediate -w -t 10 stop) >/dev/null 2>&1 || true
  fi
  # Whatever pg_ctl could not end is ended here: the caller relies on no server running.
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null &&
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = postgres ]; then
    kill -KILL "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
  fi
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = postgres ]; then
    die "the server in $dir (process $pid) did not stop"
  fi
  return 0
}

[ $# -ge 2 ] || usage
command=$1
dir=$2
shift 2
address=""
port=""
case "$command" in
  start) start "$@" ;;
  stop) [ $# -eq 0 ] || usage; stop ;;
  *) usage ;;
esac
