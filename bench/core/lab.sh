# Shared by the core benchmarks (sourced): the end of a lab of network namespaces.
#
# endLab NAMESPACE...: ends the programs in `pids` and the vde daemons whose pid files are in
# "$work/vde", then whatever the namespaces still hold (sshd's session processes, for one:
# once the namespaces are gone their connections could never close), deletes the namespaces
# and "$work".
endLab() {
  exec 3>&- 5>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$work"/vde/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  for ns in "$@"; do ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true; done
  sleep 0.3
  for ns in "$@"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
