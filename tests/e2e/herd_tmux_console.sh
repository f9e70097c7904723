#!/bin/bash
# The console in tmux as the test user against the real root over a tree
# on herd-h1 ... herd-h3 at fan-out 2, five bash clients: a line per
# client, merged output in green, Up and Tab, Ctrl-C into the interrupt
# state, the root killed (the console ends at once, the terminal sane);
# then a console reading a pipe, which ends with its input and, as the
# last console, ends the session.
source "$(dirname "$0")/../rig/herd-tmux-lib.sh"
tmux_rig
bash_client="env PS1=HERD> bash --norc --noprofile --noediting -i"

tmux_root editor "$bash_client" "HERD>"
tmux_scenario editor editor ROOT_PID="$HERD_ROOT_PID"
tmux_check_agents_gone editor

tmux_root piped "$bash_client" "HERD>"
tmux_scenario piped piped
tmux_check_gone piped
echo "herd_tmux_console: ok"
