# Sourced by the Wine test scripts: the environment every Wine process of the
# tests gets, whichever script starts it.
#
# - 64-bit only: this kernel runs no 32-bit x86 code, so there is no 32-bit Wine.
# - WINEDEBUG=-all keeps Wine's own diagnostics out of test output (a caller
#   may set WINEDEBUG to debug a run).
# - Mono and Gecko are never offered (mscoree, mshtml disabled), and
#   winemenubuilder is disabled: it would write menu entries and MIME types
#   into the user's home directory.
wine_loader=/usr/lib/wine/wine64
wine_server=/usr/lib/wine/wineserver64
# Every Wine process starts with the kernel's address randomisation off
# (inherited by the processes it creates). Wine maps its shared user data
# at a fixed address; under randomisation a new process found that address
# taken about once in 4,000 starts ("virtual_alloc_first_teb wine: failed to
# map the shared user data: c0000018") and died before running, so that
# CreateProcess failed with ERROR_INTERNAL_ERROR (1359) and the test that
# started it failed. With a fixed layout: 0 in 16,000 starts.
wine_start=(setarch "$(uname -m)" --addr-no-randomize "$wine_loader")
export WINELOADER=$wine_loader
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# Seconds a wineserver stays up after its last Wine process has ended: long
# enough for a whole test session to reuse it (a warm start), short enough that
# nothing lingers after the session.
wine_server_linger_seconds=${QUORVEL_WINESERVER_LINGER:-120}

# Starts the prefix (WINEPREFIX)'s wineserver unless one already runs. A new
# server's system processes (services, devices, the desktop) start with its
# first Wine process, inherit that process's output and live as long as the
# server: they are started here with no output attached, because CTest waits
# until every holder of a test's output pipe has closed it. Callers queue on a
# lock so that no program starts before they are up. (The lock's descriptor is
# kept from the server: a lock stays held while any process has it open.)
start_wine_server() {
  local lock
  exec {lock}>"$WINEPREFIX.server-lock"
  flock "$lock"
  # Exit status 0: a new server was started; 2: one was running already.
  if "$wine_server" -p"$wine_server_linger_seconds" </dev/null >/dev/null 2>&1 {lock}>&-; then
    "${wine_start[@]}" cmd.exe /c exit </dev/null >/dev/null 2>&1 {lock}>&- || true
  fi
  exec {lock}>&-
}
