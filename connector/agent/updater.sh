#!/bin/sh
# Replaces the agent's executable by a verified new one and restarts the agent. Installed beside
# the executable; the agent starts it detached after it has checked the download's SHA-256:
#
#   updater.sh NEW_FILE VERSION
#
# Environment (set by the agent): CONNECTOR_PID (the running agent), CONNECTOR_EXE (its
# executable), CONNECTOR_UPDATE_TRACE (the trace log; standard error when unset).
# CONNECTOR_UPDATE_GRACE: seconds the new agent must stay up before the update counts as done
# (default 10); CONNECTOR_UPDATE_STOP_WAIT: seconds to wait for the old agent to end after SIGTERM
# before it is killed (default 30).
#
# Steps: stop the agent; keep its executable as "<exe>.old"; rename the new file over the
# executable (one atomic step); start it in the agent's working directory with the agent's
# environment. When the new agent ends within the grace period, the old executable is put back and
# started again.
set -u

new=${1:?new file}
version=${2:?version}
pid=${CONNECTOR_PID:?CONNECTOR_PID}
exe=${CONNECTOR_EXE:?CONNECTOR_EXE}
trace=${CONNECTOR_UPDATE_TRACE:-}
grace=${CONNECTOR_UPDATE_GRACE:-10}
stop_wait=${CONNECTOR_UPDATE_STOP_WAIT:-30}

log() {
  line="[$(date '+%Y-%m-%d %H:%M:%S')] updater: $*"
  if [ -n "$trace" ]; then printf '%s\n' "$line" >>"$trace"; else printf '%s\n' "$line" >&2; fi
}

# True while the process runs (a zombie counts as ended).
alive() {
  [ -r "/proc/$1/stat" ] || return 1
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Starts the executable and prints its process ID. Its output goes where the agent's went (the
# updater's standard error, inherited from the agent).
start() {
  "$exe" </dev/null >&2 &
  echo $!
}

# Waits up to $2 seconds for process $1 to end; false when it still runs.
wait_end() {
  ticks=$(($2 * 10))
  while alive "$1"; do
    [ "$ticks" -le 0 ] && return 1
    ticks=$((ticks - 1))
    sleep 0.1
  done
  return 0
}

log "atualizando $exe para $version com $new"
[ -f "$new" ] || { log "arquivo novo ausente: $new"; exit 1; }

# 1. Stop the running agent.
kill -TERM "$pid" 2>/dev/null
if ! wait_end "$pid" "$stop_wait"; then
  log "agente $pid nao terminou em ${stop_wait}s; encerrando a forca"
  kill -KILL "$pid" 2>/dev/null
  wait_end "$pid" 5
fi
log "agente $pid parado"

# 2. Keep the old executable and put the new one in its place.
rm -f "$exe.old"
if ! ln "$exe" "$exe.old" 2>/dev/null && ! cp -p "$exe" "$exe.old"; then
  log "nao foi possivel guardar $exe.old; reiniciando a versao atual"
  child=$(start)
  log "agente reiniciado sem atualizar (pid $child)"
  exit 1
fi
if ! mv -f "$new" "$exe"; then
  log "nao foi possivel substituir $exe; reiniciando a versao atual"
  child=$(start)
  log "agente reiniciado sem atualizar (pid $child)"
  exit 1
fi
log "executavel substituido ($exe.old guardado)"

# 3. Start the new agent and watch it through the grace period.
child=$(start)
log "novo agente iniciado (pid $child)"
ticks=$((grace * 10))
while [ "$ticks" -gt 0 ]; do
  if ! alive "$child"; then
    log "novo agente terminou durante a verificacao; voltando a versao anterior"
    if mv -f "$exe.old" "$exe"; then
      child=$(start)
      log "rollback concluido; agente anterior iniciado (pid $child)"
    else
      log "rollback falhou: $exe.old nao pode voltar para $exe"
    fi
    exit 1
  fi
  ticks=$((ticks - 1))
  sleep 0.1
done
log "atualizacao para $version concluida (pid $child)"
exit 0
