# Sourced by the benchmark scripts. start_mock BUILD OUT ARGS... starts the build's loopback
# mock exchange (tests/perpsweep_mock) on a free port with ARGS, its output in OUT, waits until
# it serves, sets mock to its pid, and points the end-to-end programs (perpsweep_e2e,
# perpsweep-archive_e2e) at it through PERPSWEEP_TEST_REST_BASE.
start_mock() {
  local build=$1 out=$2 port=
  shift 2
  "$build/tests/perpsweep_mock" 0 "$@" >"$out" &
  mock=$!
  for _ in $(seq 200); do
    port=$(awk '$1 == "listening" { print $2; exit }' "$out" 2>/dev/null)
    [ -n "$port" ] && break
    sleep 0.05
  done
  if [ -z "$port" ]; then
    echo "the mock exchange did not start" >&2
    return 1
  fi
  export PERPSWEEP_TEST_REST_BASE="http://127.0.0.1:$port"
}
