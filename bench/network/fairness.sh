#!/bin/sh
# One QUIC and one TCP download sharing a capped link with a drop-tail
# queue: the loopback of a network namespace of this run's own, shaped by
# tbf (the kernel here has no netem, but it has tbf). Needs root (or an
# unprivileged user namespace).
#
#   bench/network/fairness.sh BUILD_DIR [MBIT [QUEUE_KB]] -- [bench_quic_path options]
#   bench/network/fairness.sh build/ci 20 256 -- --seconds 20 --repeat 3 --tcp-congestion cubic
set -eu
build=$1
shift
mbit=${1:-20}
queue=${2:-256}
while [ $# -gt 0 ] && [ "$1" != "--" ]; do shift; done
[ $# -gt 0 ] && shift
exec unshare -n -- sh -c '
  ip link set lo mtu 1500 up
  tc qdisc add dev lo root tbf rate "$1"mbit burst 64kb limit "$2"kb
  build=$3
  shift 3
  "$build"/bench/network/bench_quic_path --fair yes "$@"
' fairness "$mbit" "$queue" "$build" "$@"
