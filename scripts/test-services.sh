#!/usr/bin/env bash
# Starts and stops the database servers the integration tests talk to: a private PostgreSQL 15
# cluster, a private MariaDB 10.11 server, a private ClickHouse server and a private Firebird 3.0
# server, all on 127.0.0.1 only, with their data under one folder of their own (never the system's
# clusters or instances, never systemd).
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
#   export FIREBIRD_TEST_DSN='host=127.0.0.1 port=57050 user=CONNECTOR password=... dbname=/.../connector_test.fdb'
#   export FIREBIRD_LEGACY_TEST_DSN='...user=CONNECTOR_LEGACY...'   (a user only Legacy_Auth knows)
# and are also written to $TEST_SERVICES_DIR/env, which the tests read when the variables are not
# set in their environment. Use: eval "$(scripts/test-services.sh start)"; ctest ...
# or: scripts/test-services.sh start build/services.env; set -a; . build/services.env; set +a
#
# Settings (environment): TEST_SERVICES_DIR (default /tmp/connector-test-services), PG_TEST_PORT
# (55432), MYSQL_TEST_PORT (53306), CLICKHOUSE_TEST_PORT (native protocol; PG_TEST_PORT + 3568,
# so 59000 by default), CLICKHOUSE_HTTP_TEST_PORT (PG_TEST_PORT + 2691, 58123 by default) and
# FIREBIRD_TEST_PORT (PG_TEST_PORT + 1618, 57050 by default; never the system's 3050).
# Idempotent: start on running servers only prints the env.
# Works as root (the servers run as the postgres and mysql users) and as an ordinary user.
set -euo pipefail

DIR="${TEST_SERVICES_DIR:-/tmp/connector-test-services}"
PG_PORT="${PG_TEST_PORT:-55432}"
MY_PORT="${MYSQL_TEST_PORT:-53306}"
# Unless set, the ClickHouse ports follow PG_TEST_PORT, so private sets of servers do not collide.
CH_PORT="${CLICKHOUSE_TEST_PORT:-$((PG_PORT + 3568))}"
CH_HTTP_PORT="${CLICKHOUSE_HTTP_TEST_PORT:-$((PG_PORT + 2691))}"
FB_PORT="${FIREBIRD_TEST_PORT:-$((PG_PORT + 1618))}"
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
FB_DIR="$DIR/firebird"
FB_PID="$FB_DIR/server.pid"
ENV_FILE="$DIR/env"

log() { echo "test-services: $*" >&2; }
die() { log "$*"; exit 1; }

is_root() { [ "$(id -u)" -eq 0 ]; }

# Runs a command as the account that owns a server's files.
as_pg() { if is_root; then runuser -u postgres -- "$@"; else "$@"; fi; }
as_my() { if is_root; then runuser -u mysql -- "$@"; else "$@"; fi; }
as_ch() { if is_root; then runuser -u clickhouse -- "$@"; else "$@"; fi; }
as_fb() { if is_root; then runuser -u firebird -- "$@"; else "$@"; fi; }

wait_until() {  # wait_until <seconds> <command...>
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $end ]; then return 1; fi
    sleep 0.2
  done
}

prepare_dir() {
  mkdir -p "$DIR/pg" "$DIR/mysql" "$CH_DIR" "$FB_DIR"
  chmod 755 "$DIR"
  if is_root; then
    chown postgres:postgres "$DIR/pg"
    chown mysql:mysql "$DIR/mysql"
    chown clickhouse:clickhouse "$CH_DIR"
    chown firebird:firebird "$FB_DIR"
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

# ---------------------------------------------------------------- Firebird
# A server of its own: its own root folder (configuration, security database, lock files), so it
# never meets the system's instance (port 3050, /var/lib/firebird, /tmp/firebird). The security
# database and the test database are made and the users set with the embedded engine (isql-fb on
# the files, no server and no password needed) before the server starts; SecurityDatabase points
# every user operation at the private security database. No guard process: stop ends the server
# for good.
FB_SERVER=/usr/sbin/firebird
FB_LIB="$(ls -d /usr/lib/*/firebird/3.0 2>/dev/null | head -n 1 || true)"
FB_ROOT="$FB_DIR/root"
FB_SEC_DB="$FB_DIR/system/security3.fdb"
FB_DB="$FB_DIR/data/$DB_NAME.fdb"
FB_USER="CONNECTOR"
FB_LEGACY_USER="CONNECTOR_LEGACY"

# Runs a Firebird tool with the private root, lock and temporary folders.
fb_env() { as_fb env FIREBIRD="$FB_ROOT" FIREBIRD_LOCK="$FB_DIR/lock" FIREBIRD_TMP="$FB_DIR/tmp" "$@"; }
# Runs an SQL file (isql-fb drops bytes above 127 read from standard input) on a database file
# through the embedded engine.
fb_isql_file() { local db=$1 file=$2; shift 2; fb_env isql-fb -q -b -user SYSDBA "$@" -i "$file" "$db"; }
fb_pid() { [ -f "$FB_PID" ] && cat "$FB_PID" 2>/dev/null; }
fb_ping() {
  echo "SELECT 1 FROM RDB\$DATABASE;" >"$FB_DIR/tmp/ping.sql"
  isql-fb -q -b -user "$FB_USER" -password "$DB_PASS" -i "$FB_DIR/tmp/ping.sql" "127.0.0.1/$FB_PORT:$FB_DB" >/dev/null 2>&1
}
fb_running() { local pid; pid="$(fb_pid)"; [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && fb_ping; }

fb_write_config() {
  as_fb mkdir -p "$FB_ROOT" "$FB_ROOT/intl" "$FB_DIR/system" "$FB_DIR/data" "$FB_DIR/lock" "$FB_DIR/tmp"
  local f
  for f in plugins UDF firebird.msg plugins.conf; do
    [ -e "$FB_ROOT/$f" ] || as_fb ln -s "$FB_LIB/$f" "$FB_ROOT/$f"
  done
  # The character sets module must be a file of this root (a link to it is not loaded).
  as_fb cp "$FB_LIB/intl/libfbintl.so" "$FB_LIB/intl/fbintl.conf" "$FB_ROOT/intl/"
  # Srp256/Srp for ordinary users, Legacy_Auth for the user kept by Legacy_UserManager; wire
  # encryption is offered, not required, so a Legacy_Auth login (which cannot encrypt) works.
  as_fb tee "$FB_ROOT/firebird.conf" >/dev/null <<CONF
RemoteServicePort = $FB_PORT
RemoteBindAddress = 127.0.0.1
ServerMode = Super
SecurityDatabase = $FB_SEC_DB
AuthServer = Srp256, Srp, Legacy_Auth
AuthClient = Srp256, Srp, Legacy_Auth
UserManager = Srp, Legacy_UserManager
WireCrypt = Enabled
UdfAccess = None
DatabaseAccess = Restrict $FB_DIR/data;$FB_DIR/system
CONF
  as_fb tee "$FB_ROOT/databases.conf" >/dev/null <<CONF
security.db = $FB_SEC_DB
{
  RemoteAccess = false
}
$DB_NAME = $FB_DB
CONF
}

# The test database: WIN1252 by default, with a few tables the tests read (WIN1252 text, NUMERIC,
# BIGINT, TIMESTAMP, a text BLOB, an index over two columns, a foreign key).
fb_create_db() {
  log "creating Firebird database $FB_DB"
  local sql="$FB_DIR/tmp/create.sql"
  # \xe3 is "ã" and \xe9 "é" in WIN1252: the file is read with that character set.
  printf '%b' "CREATE DATABASE '$FB_DB' USER '$FB_USER' PAGE_SIZE 8192 DEFAULT CHARACTER SET WIN1252;
CREATE TABLE FB_CUSTOMERS (
  ID INTEGER NOT NULL PRIMARY KEY,
  NAME VARCHAR(40) NOT NULL,
  CITY VARCHAR(40),
  BALANCE NUMERIC(10,2),
  VISITS BIGINT,
  CREATED TIMESTAMP,
  NOTES BLOB SUB_TYPE TEXT);
CREATE INDEX FB_CUSTOMERS_CITY_NAME ON FB_CUSTOMERS (CITY, NAME);
CREATE TABLE FB_ORDERS (
  ID INTEGER NOT NULL PRIMARY KEY,
  CUSTOMER_ID INTEGER NOT NULL REFERENCES FB_CUSTOMERS (ID),
  TOTAL NUMERIC(10,2) NOT NULL);
INSERT INTO FB_CUSTOMERS VALUES (1, 'Jo\\xe3o', 'S\\xe3o Paulo', 12.50, 9007199254740993, '2024-03-05 14:30:15', 'Caf\\xe9 com p\\xe3o');
INSERT INTO FB_CUSTOMERS VALUES (2, 'Ana', 'Recife', 0, -1, '1999-12-31 23:59:59', NULL);
INSERT INTO FB_ORDERS VALUES (10, 1, 99.90);
GRANT SELECT ON FB_CUSTOMERS TO PUBLIC;
GRANT SELECT ON FB_ORDERS TO PUBLIC;
COMMIT;
" | as_fb tee "$sql" >/dev/null
  fb_env isql-fb -q -b -ch WIN1252 -i "$sql" >"$FB_DIR/tmp/create.log" 2>&1 || {
    cat "$FB_DIR/tmp/create.log" >&2; as_fb rm -f "$FB_DB"; die "creating the Firebird database failed"; }
}

fb_setup_files() {
  [ -n "$FB_LIB" ] && [ -x "$FB_SERVER" ] || die "Firebird 3.0 is not installed (scripts/install-deps.sh --test)"
  fb_write_config
  local sql="$FB_DIR/tmp/users.sql"
  if [ ! -f "$FB_SEC_DB" ]; then
    log "creating the Firebird security database $FB_SEC_DB"
    echo "CREATE DATABASE '$FB_SEC_DB';" | as_fb tee "$sql" >/dev/null
    fb_env isql-fb -q -b -i "$sql" >/dev/null || die "creating the Firebird security database failed"
    fb_isql_file "$FB_SEC_DB" /usr/share/firebird/3.0/security.sql >/dev/null || {
      as_fb rm -f "$FB_SEC_DB"; die "loading the Firebird security tables failed"; }
  fi
  # SYSDBA gets a random password of this instance (nothing here logs in as SYSDBA over the network).
  local sysdba_pw
  sysdba_pw="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
  as_fb tee "$sql" >/dev/null <<SQL
CREATE OR ALTER USER SYSDBA PASSWORD '$sysdba_pw' USING PLUGIN Srp;
CREATE OR ALTER USER $FB_USER PASSWORD '$DB_PASS' USING PLUGIN Srp;
CREATE OR ALTER USER $FB_LEGACY_USER PASSWORD '$DB_PASS' USING PLUGIN Legacy_UserManager;
COMMIT;
SQL
  fb_isql_file "$FB_SEC_DB" "$sql" >/dev/null || die "setting the Firebird users failed"
  [ -f "$FB_DB" ] || fb_create_db
}

fb_start() {
  if fb_running; then return 0; fi
  fb_stop_pid
  fb_setup_files
  log "starting Firebird on 127.0.0.1:$FB_PORT"
  as_fb rm -f "$FB_PID"
  # setpriv replaces itself by the server (runuser would stay as its parent), so the pid written
  # here is the server's own.
  local drop=""
  if is_root; then drop="setpriv --reuid=firebird --regid=firebird --init-groups"; fi
  setsid nohup bash -c "echo \$\$ >'$FB_PID'; exec $drop env FIREBIRD='$FB_ROOT' FIREBIRD_LOCK='$FB_DIR/lock' FIREBIRD_TMP='$FB_DIR/tmp' '$FB_SERVER'" \
    </dev/null >"$FB_DIR/server.log" 2>&1 &
  wait_until 30 fb_ping || { tail -n 20 "$FB_DIR/server.log" >&2 || true; die "Firebird did not start"; }
}

# Ends a server left from an earlier start (by its recorded pid only).
fb_stop_pid() {
  local pid
  pid="$(fb_pid || true)"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait_until 30 bash -c "! kill -0 $pid" || kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$FB_PID"
}

fb_stop() {
  local pid
  pid="$(fb_pid || true)"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then log "stopping Firebird"; fi
  fb_stop_pid
}

# ---------------------------------------------------------------- env
print_env() {
  local pg="host=127.0.0.1 port=$PG_PORT user=$DB_USER password=$DB_PASS dbname=$DB_NAME"
  local my="host=127.0.0.1 port=$MY_PORT user=$DB_USER password=$DB_PASS dbname=$DB_NAME"
  local pg_su="host=127.0.0.1 port=$PG_PORT user=$DB_SU_USER password=$DB_PASS dbname=$DB_NAME"
  local my_su="host=127.0.0.1 port=$MY_PORT user=$DB_SU_USER password=$DB_PASS dbname=$DB_NAME"
  local ch="host=127.0.0.1 port=$CH_PORT user=$DB_USER password=$DB_PASS dbname=$DB_NAME"
  local ch_ro="host=127.0.0.1 port=$CH_PORT user=${DB_USER}_ro password=$DB_PASS dbname=$DB_NAME"
  local fb="host=127.0.0.1 port=$FB_PORT user=$FB_USER password=$DB_PASS dbname=$FB_DB"
  local fb_legacy="host=127.0.0.1 port=$FB_PORT user=$FB_LEGACY_USER password=$DB_PASS dbname=$FB_DB"
  {
    pg_running && echo "export PG_TEST_DSN='$pg'" && echo "export PG_SU_TEST_DSN='$pg_su'"
    my_running && echo "export MYSQL_TEST_DSN='$my'" && echo "export MYSQL_SU_TEST_DSN='$my_su'"
    if ch_running; then
      echo "export CLICKHOUSE_TEST_DSN='$ch'"
      echo "export CLICKHOUSE_RO_TEST_DSN='$ch_ro'"
    fi
    if fb_running; then
      echo "export FIREBIRD_TEST_DSN='$fb'"
      echo "export FIREBIRD_LEGACY_TEST_DSN='$fb_legacy'"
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
    fb_start
    print_env
    ;;
  stop)
    pg_stop
    my_stop
    ch_stop
    fb_stop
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
    fb_stop
    rm -rf "$DIR"
    ;;
  *)
    echo "usage: $0 start|stop|env|clean" >&2
    exit 2
    ;;
esac
