#!/usr/bin/env bash
# Starts and stops the database servers the integration tests talk to: a private PostgreSQL 15
# cluster, a private MariaDB 10.11 server and a private ClickHouse server, all on 127.0.0.1 only,
# with their data under one folder of their own (never the system's clusters, never systemd).
#
#   scripts/test-services.sh start [FILE]  create (first time) and start the servers, wait until
#                                          ready, make the test database and user, then print the
#                                          env lines (and write them to FILE when given)
#   scripts/test-services.sh stop [FILE]   stop the servers (data is kept for the next start);
#                                          removes FILE when given
#   scripts/test-services.sh env [FILE]    print (and write) the env lines of running servers
#   scripts/test-services.sh clean         stop and remove the data folder
#
# The env lines look like
#   export PG_TEST_DSN='host=127.0.0.1 port=55432 user=connector password=... dbname=connector_test'
#   export MYSQL_TEST_DSN='host=127.0.0.1 port=53306 user=connector password=... dbname=connector_test'
#   export CLICKHOUSE_TEST_DSN='host=127.0.0.1 port=59000 user=connector password=... dbname=connector_test'
#   export CLICKHOUSE_RO_TEST_DSN='...user=connector_ro...'   (a user whose profile is read-only)
#   export PG_SU_TEST_DSN / MYSQL_SU_TEST_DSN='...user=connector_su...'   (privileged users)
# and are also written to $TEST_SERVICES_DIR/env, which the tests read when the variables are not
# set in their environment. Use: eval "$(scripts/test-services.sh start)"; ctest ...
# or: scripts/test-services.sh start build/services.env; set -a; . build/services.env; set +a
#
# Settings (environment): TEST_SERVICES_DIR (default /tmp/connector-test-services), PG_TEST_PORT
# (55432), MYSQL_TEST_PORT (53306), CLICKHOUSE_TEST_PORT (native protocol; PG_TEST_PORT + 3568,
# so 59000 by default) and CLICKHOUSE_HTTP_TEST_PORT (PG_TEST_PORT + 2691, 58123 by default).
# Idempotent: start on running servers only prints the env.
# Works as root (the servers run as the postgres and mysql users) and as an ordinary user.
set -euo pipefail

DIR="${TEST_SERVICES_DIR:-/tmp/connector-test-services}"
PG_PORT="${PG_TEST_PORT:-55432}"
MY_PORT="${MYSQL_TEST_PORT:-53306}"
# Unless set, the ClickHouse ports follow PG_TEST_PORT, so private sets of servers do not collide.
CH_PORT="${CLICKHOUSE_TEST_PORT:-$((PG_PORT + 3568))}"
CH_HTTP_PORT="${CLICKHOUSE_HTTP_TEST_PORT:-$((PG_PORT + 2691))}"
DB_NAME="connector_test"
DB_USER="connector"
DB_PASS="connector-test-pw"
# A privileged user of the same servers (PostgreSQL superuser; MariaDB ALL on *.*, with FILE and
# SUPER), for tests that show what the agent's own guards stop even when the database would not.
DB_SU_USER="${DB_USER}_su"

PG_BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)"
PG_DATA="$DIR/pg/data"
PG_SOCK="$DIR/pg/sock"
PG_LOG="$DIR/pg/server.log"
MY_DATA="$DIR/mysql/data"
MY_SOCK="$DIR/mysql/mysqld.sock"
MY_PID="$DIR/mysql/mysqld.pid"
MY_LOG="$DIR/mysql/server.log"
CH_DIR="$DIR/clickhouse"
CH_PID="$CH_DIR/server.pid"
ENV_FILE="$DIR/env"

log() { echo "test-services: $*" >&2; }
die() { log "$*"; exit 1; }

is_root() { [ "$(id -u)" -eq 0 ]; }

# Runs a command as the account that owns a server's files.
as_pg() { if is_root; then runuser -u postgres -- "$@"; else "$@"; fi; }
as_my() { if is_root; then runuser -u mysql -- "$@"; else "$@"; fi; }
as_ch() { if is_root; then runuser -u clickhouse -- "$@"; else "$@"; fi; }

wait_until() {  # wait_until <seconds> <command...>
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $end ]; then return 1; fi
    sleep 0.2
  done
}

prepare_dir() {
  mkdir -p "$DIR/pg" "$DIR/mysql" "$CH_DIR"
  chmod 755 "$DIR"
  if is_root; then
    chown postgres:postgres "$DIR/pg"
    chown mysql:mysql "$DIR/mysql"
    chown clickhouse:clickhouse "$CH_DIR"
  fi
}

# ---------------------------------------------------------------- PostgreSQL
pg_running() { [ -n "$PG_BIN" ] && as_pg "$PG_BIN/pg_ctl" -D "$PG_DATA" status >/dev/null 2>&1; }

pg_psql() { as_pg "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$PG_SOCK" -p "$PG_PORT" -U postgres -d postgres "$@"; }

pg_start() {
  [ -n "$PG_BIN" ] || die "PostgreSQL is not installed (scripts/install-deps.sh --test)"
  if pg_running; then return 0; fi
  if [ ! -f "$PG_DATA/PG_VERSION" ]; then
    log "initialising PostgreSQL cluster in $PG_DATA"
    as_pg mkdir -p "$PG_DATA" "$PG_SOCK"
    as_pg "$PG_BIN/initdb" -D "$PG_DATA" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
      -E UTF8 --locale=C.UTF-8 >/dev/null
  fi
  as_pg mkdir -p "$PG_SOCK"
  log "starting PostgreSQL on 127.0.0.1:$PG_PORT"
  as_pg "$PG_BIN/pg_ctl" -D "$PG_DATA" -l "$PG_LOG" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -c port=$PG_PORT -c unix_socket_directories=$PG_SOCK -c max_connections=200 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    start >/dev/null || { tail -n 20 "$PG_LOG" >&2 || true; die "PostgreSQL did not start"; }
  wait_until 30 "$PG_BIN/pg_isready" -h 127.0.0.1 -p "$PG_PORT" || die "PostgreSQL is not ready"
  pg_psql <<SQL
DO \$\$BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$DB_USER') THEN
    CREATE ROLE $DB_USER LOGIN PASSWORD '$DB_PASS';
  ELSE
    ALTER ROLE $DB_USER LOGIN PASSWORD '$DB_PASS';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$DB_SU_USER') THEN
    CREATE ROLE $DB_SU_USER LOGIN SUPERUSER PASSWORD '$DB_PASS';
  ELSE
    ALTER ROLE $DB_SU_USER LOGIN SUPERUSER PASSWORD '$DB_PASS';
  END IF;
END\$\$;
SQL
  if [ "$(pg_psql -tA -c "SELECT 1 FROM pg_database WHERE datname = '$DB_NAME'")" != "1" ]; then
    pg_psql -c "CREATE DATABASE $DB_NAME OWNER $DB_USER"
  fi
}

pg_stop() {
  if pg_running; then
    log "stopping PostgreSQL"
    as_pg "$PG_BIN/pg_ctl" -D "$PG_DATA" -m fast -w stop >/dev/null || true
  fi
}

# ---------------------------------------------------------------- MariaDB
my_ping() { mariadb-admin --no-defaults --protocol=socket -S "$MY_SOCK" -u root ping >/dev/null 2>&1; }
my_running() { [ -S "$MY_SOCK" ] && my_ping; }

my_sql() { mariadb --no-defaults --protocol=socket -S "$MY_SOCK" -u root "$@"; }

my_start() {
  command -v mariadbd >/dev/null 2>&1 || [ -x /usr/sbin/mariadbd ] || die "MariaDB is not installed (scripts/install-deps.sh --test)"
  local mariadbd=/usr/sbin/mariadbd
  command -v mariadbd >/dev/null 2>&1 && mariadbd="$(command -v mariadbd)"
  if my_running; then return 0; fi
  local user_opt=()
  if is_root; then user_opt=(--user=mysql); fi
  if [ ! -d "$MY_DATA/mysql" ]; then
    log "initialising MariaDB data folder $MY_DATA"
    as_my mkdir -p "$MY_DATA"
    mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$MY_DATA" --auth-root-authentication-method=socket \
      --skip-test-db >"$DIR/mysql/install.log" 2>&1 || { tail -n 20 "$DIR/mysql/install.log" >&2; die "mariadb-install-db failed"; }
  fi
  log "starting MariaDB on 127.0.0.1:$MY_PORT"
  rm -f "$MY_SOCK"
  # setsid + nohup: the server outlives this script and its terminal.
  setsid nohup "$mariadbd" --no-defaults "${user_opt[@]}" --datadir="$MY_DATA" --port="$MY_PORT" \
    --bind-address=127.0.0.1 --socket="$MY_SOCK" --pid-file="$MY_PID" --log-error="$MY_LOG" \
    --skip-name-resolve --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=0 \
    --max-connections=300 --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    </dev/null >/dev/null 2>&1 &
  wait_until 60 my_ping || { tail -n 20 "$MY_LOG" >&2 || true; die "MariaDB did not start"; }
  my_sql <<SQL
CREATE DATABASE IF NOT EXISTS $DB_NAME CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASS';
CREATE USER IF NOT EXISTS '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASS';
ALTER USER '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASS';
ALTER USER '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASS';
GRANT ALL PRIVILEGES ON $DB_NAME.* TO '$DB_USER'@'localhost';
GRANT ALL PRIVILEGES ON $DB_NAME.* TO '$DB_USER'@'127.0.0.1';
-- Tests and benchmarks that need a whole database of their own name it connector_<something>.
GRANT ALL PRIVILEGES ON \`connector\\_%\`.* TO '$DB_USER'@'localhost';
GRANT ALL PRIVILEGES ON \`connector\\_%\`.* TO '$DB_USER'@'127.0.0.1';
CREATE USER IF NOT EXISTS '$DB_SU_USER'@'localhost' IDENTIFIED BY '$DB_PASS';
CREATE USER IF NOT EXISTS '$DB_SU_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASS';
ALTER USER '$DB_SU_USER'@'localhost' IDENTIFIED BY '$DB_PASS';
ALTER USER '$DB_SU_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASS';
GRANT ALL PRIVILEGES ON *.* TO '$DB_SU_USER'@'localhost' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$DB_SU_USER'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
}

my_stop() {
  if my_running; then
    log "stopping MariaDB"
    mariadb-admin --no-defaults --protocol=socket -S "$MY_SOCK" -u root shutdown >/dev/null 2>&1 || true
    wait_until 30 bash -c "! [ -S '$MY_SOCK' ]" || true
  fi
}

# ---------------------------------------------------------------- ClickHouse
CH_SERVER=/usr/sbin/clickhouse-server

ch_sql() { clickhouse-client --host 127.0.0.1 --port "$CH_PORT" "$@"; }
ch_ping() { ch_sql -q "SELECT 1" >/dev/null 2>&1; }
ch_pid() { [ -f "$CH_PID" ] && cat "$CH_PID" 2>/dev/null; }
ch_running() { local pid; pid="$(ch_pid)"; [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && ch_ping; }

ch_write_config() {
  as_ch mkdir -p "$CH_DIR/data" "$CH_DIR/tmp" "$CH_DIR/log"
  as_ch tee "$CH_DIR/config.xml" >/dev/null <<XML
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$CH_DIR/log/server.log</log><errorlog>$CH_DIR/log/server.err.log</errorlog><size>10M</size><count>1</count></logger>
  <listen_host>127.0.0.1</listen_host>
  <tcp_port>$CH_PORT</tcp_port>
  <http_port>$CH_HTTP_PORT</http_port>
  <path>$CH_DIR/data/</path>
  <tmp_path>$CH_DIR/tmp/</tmp_path>
  <mark_cache_size>5368709120</mark_cache_size>
  <max_concurrent_queries>200</max_concurrent_queries>
  <users_config>$CH_DIR/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <timezone>UTC</timezone>
</yandex>
XML
  as_ch tee "$CH_DIR/users.xml" >/dev/null <<XML
<?xml version="1.0"?>
<yandex>
  <profiles>
    <default></default>
    <readonly><readonly>1</readonly></readonly>
  </profiles>
  <users>
    <default><password></password><networks><ip>127.0.0.1</ip></networks><profile>default</profile><quota>default</quota></default>
    <$DB_USER><password>$DB_PASS</password><networks><ip>127.0.0.1</ip></networks><profile>default</profile><quota>default</quota></$DB_USER>
    <${DB_USER}_ro><password>$DB_PASS</password><networks><ip>127.0.0.1</ip></networks><profile>readonly</profile><quota>default</quota></${DB_USER}_ro>
  </users>
  <quotas><default></default></quotas>
</yandex>
XML
}

ch_start() {
  [ -x "$CH_SERVER" ] || die "ClickHouse is not installed (scripts/install-deps.sh --test)"
  if ch_running; then return 0; fi
  ch_write_config
  log "starting ClickHouse on 127.0.0.1:$CH_PORT"
  rm -f "$CH_PID"
  setsid nohup bash -c "$(declare -f as_ch is_root); as_ch '$CH_SERVER' --config-file='$CH_DIR/config.xml' --pidfile='$CH_PID'" \
    </dev/null >"$CH_DIR/log/stdout.log" 2>&1 &
  wait_until 60 ch_ping || { tail -n 20 "$CH_DIR/log/server.err.log" >&2 || true; die "ClickHouse did not start"; }
  ch_sql -q "CREATE DATABASE IF NOT EXISTS $DB_NAME"
}

ch_stop() {
  local pid
  pid="$(ch_pid || true)"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    log "stopping ClickHouse"
    kill "$pid" 2>/dev/null || true
    wait_until 30 bash -c "! kill -0 $pid" || kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$CH_PID"
}

# ---------------------------------------------------------------- env
print_env() {
  local pg="host=127.0.0.1 port=$PG_PORT user=$DB_USER password=$DB_PASS dbname=$DB_NAME"
  local my="host=127.0.0.1 port=$MY_PORT user=$DB_USER password=$DB_PASS dbname=$DB_NAME"
  local pg_su="host=127.0.0.1 port=$PG_PORT user=$DB_SU_USER password=$DB_PASS dbname=$DB_NAME"
  local my_su="host=127.0.0.1 port=$MY_PORT user=$DB_SU_USER password=$DB_PASS dbname=$DB_NAME"
  local ch="host=127.0.0.1 port=$CH_PORT user=$DB_USER password=$DB_PASS dbname=$DB_NAME"
  local ch_ro="host=127.0.0.1 port=$CH_PORT user=${DB_USER}_ro password=$DB_PASS dbname=$DB_NAME"
  {
    pg_running && echo "export PG_TEST_DSN='$pg'" && echo "export PG_SU_TEST_DSN='$pg_su'"
    my_running && echo "export MYSQL_TEST_DSN='$my'" && echo "export MYSQL_SU_TEST_DSN='$my_su'"
    if ch_running; then
      echo "export CLICKHOUSE_TEST_DSN='$ch'"
      echo "export CLICKHOUSE_RO_TEST_DSN='$ch_ro'"
    fi
    true
  } >"$ENV_FILE.tmp"
  mv "$ENV_FILE.tmp" "$ENV_FILE"
  chmod 644 "$ENV_FILE"
  if [ -n "$OUT_FILE" ]; then
    mkdir -p "$(dirname "$OUT_FILE")"
    cp "$ENV_FILE" "$OUT_FILE"
  fi
  cat "$ENV_FILE"
}

OUT_FILE="${2:-}"

case "${1:-}" in
  start)
    prepare_dir
    pg_start
    my_start
    ch_start
    print_env
    ;;
  stop)
    pg_stop
    my_stop
    ch_stop
    rm -f "$ENV_FILE"
    if [ -n "$OUT_FILE" ]; then rm -f "$OUT_FILE"; fi
    ;;
  env)
    [ -d "$DIR" ] || exit 0
    print_env
    ;;
  clean)
    pg_stop
    my_stop
    ch_stop
    rm -rf "$DIR"
    ;;
  *)
    echo "usage: $0 start|stop|env|clean" >&2
    exit 2
    ;;
esac
