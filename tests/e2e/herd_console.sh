#!/bin/bash
# The console `herd` on a pseudo-terminal against a stand-in root agent
# (tests/rig/herd_console_peer.py): its command line, the handshake and its
# refusals, the prompt, merged output at the interval and at once when
# ready, the prompt after the command's end, the interrupt state, lost
# clients, the root's quit, loss and stall in a frame, signals, unknown
# frames and piped input; the command language's frames,
# prompts and questions.
set -euo pipefail
source "$(dirname "$0")/../rig/lib.sh"

HERD=$PM_BUILD_DIR/herd/herd
[ -x "$HERD" ] || fail "no $HERD"
command -v python3 >/dev/null || fail "python3 is missing (scripts/install-deps)"
if [ "$(id -u)" = 0 ] && ! getent passwd "$RIG_USER" >/dev/null; then
  "$NODE_SETUP" --test "$PM_BUILD_DIR" >/dev/null
fi

session=$(( ($$ % 8000) + 11000 ))
rig_cleanup "rm -f /tmp/.herdsock.$session"
failed=0
for name in bad_session usage no_root interrupt_while_connecting wrong_key connection_limit foreign_socket \
    prompt_and_output prompt_after_end interrupt broken_clients quit_frame root_gone_while_running stalled_root \
    signal_at_prompt unknown_frame piped_input groups_and_on interrupt_commands exit_and_kquit; do
  for locale in C C.UTF-8; do
    # The console's own texts and key handling do not depend on the locale.
    [ "$locale" = C ] || case $name in prompt_and_output | piped_input) ;; *) continue ;; esac
    if ! LC_ALL=$locale timeout 120 python3 "$RIG_DIR/herd_console_peer.py" "$HERD" "$session" "$name"; then
      failed=1
    fi
  done
done
[ "$failed" = 0 ] || fail "console cases failed"
echo "ok"
