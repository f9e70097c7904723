#!/bin/bash
# A person at `herd` in tmux, as the test user, against the real root over
# a tree on herd-h1 ... herd-h3 at fan-out 2 (a relay above two host
# agents): the console's command language step by step with five bash
# clients and three consoles, then dash and gdb clients; every session
# ends with kquit, and nothing of it is left.
source "$(dirname "$0")/../rig/herd-tmux-lib.sh"
tmux_rig

tmux_root bash "env PS1=HERD> bash --norc --noprofile --noediting -i" "HERD>"
tmux_scenario bash bash
tmux_check_gone bash

tmux_root dash "env PS1=HERD> dash -i" "HERD>"
tmux_scenario dash dash
tmux_check_gone dash

tmux_root gdb "gdb -q -nx" "(gdb)"
tmux_scenario gdb gdb
tmux_check_gone gdb
echo "herd_tmux_session: ok"
