// The built-in texts of the shell's numbered messages, in ascending order
// of number; the catalog qvx_shell.msg holds the same texts in this order.
#include "message_texts.h"

// Keep the rows in ascending order without repeated numbers: a row's position, from 1, is its
// message number in the catalog (100 is 1, 101 is 2, 110 is 3), so a row added in the middle
// shifts all later ones there too. The texts serve as printf formats for info_message and
// Error(int code, ...), whose arguments the compiler does not check. Changing the order or type of
// a conversion therefore means changing the callers: 113 takes a string and two ints, 151 a string
// and a character. A literal percent sign in such a format must be doubled.
const MessageText message_texts[] = {
    {100, "5270-100  Failed launching agent with the following command:\n%s\n"},
    {101, "5270-101  Duplicated connection from agent %d.\n"},
    {110, "5270-110  Cannot find instance file '%s'.\n"},
    {112, "5270-112  A 'host' field must be defined in the instance file '%s'.\n"},
    {113,
     "5270-113  Wrong number of fields in the instance file at the following line:\n"
     "%s%d fields required but %d presented.\n"},
    {114, "5270-114  Bad client command line: %s.\n"},
    {115, "5270-115  Host '%s' is listed in the instance file '%s' but could not be resolved.\n"},
    {116, "5270-116  The new connection attempt has a wrong agent ID %d.\n"},
    {117, "5270-117  The new connection attempt has a wrong session key %d from agent %d.\n"},
    {119, "5270-119  Fanout factor must be greater than 0.\n"},
    {130, "5270-130  Connection time-out after %d seconds.\n"},
    {131, "5270-131  Environment variable '%s' is not set.\n"},
    {140, "5270-140  Client '%s' not found.\n"},
    {141, "5270-141  Failed launching client '%s'.\n"},
    {142, "5270-142  Prompt '%s' not found from client output.\n"},
    {150, "5270-150  %d arguments are required to run '%s'.\n"},
    {151, "5270-151  '%s' does not recognize option '-%c'.\n"},
    {152, "5270-152  '%s' requires <%s> after -%c.\n"},
    {153, "5270-153  Extra argument '%s' to '%s'.\n"},
    {154, "5270-154  Argument <%s> to '%s' must be an integer.\n"},
    {170, "5270-170  Cannot find configuration file '%s'.\n"},
    {171, "5270-171  Configuration file must define '%s' variable.\n"},
    {172, "5270-172  Expect '=' in variable definition:\n%s\n"},
    {173, "5270-173  Invalid variable name in definition:\n%s\n"},
    {174, "5270-174  The value of variable '%s' must be one of:%s\n"},
    {190, "5270-190  Cannot find program '%s' in the paths.\n"},
    {200, "5270-200  System call failed: %s.\n"},
    {210, "5270-210  Maximum file descriptor number exceeds FD_SETSIZE (%d).\n"},
    {220, "5270-220  The new connection attempt has a wrong session key %d\n"},
    {221, "5270-221  The herd root agent has reached its connection limit. \n"},
    {500, "5270-500  This command cannot run in interrupt state."},
    {501, "5270-501  Ambiguous command."},
    {502, "5270-502  This command cannot run in normal state."},
    {503, "5270-503  Use 'send %s' to send secondary prompt messages.\n"},
    {510, "5270-510  Invalid group name."},
    {511, "5270-511  Group not found."},
    {512, "5270-512  Cannot create or change a number-named group."},
    {513, "5270-513  Cannot change a predefined group."},
    {514, "5270-514  Invalid group operation."},
    {515, "5270-515  Invalid client ID."},
    {516, "5270-516  Reversed range."},
    {517, "5270-517  Invalid symbol."},
    {518, "5270-518  Invalid open range."},
    {530, "5270-530  Invalid help topic."},
    {540, "5270-540  Extra parameters."},
    {550, "5270-550  Must specify an existing group."},
    {600, "5270-600  Group %s is empty and deleted.\n"},
    {601, "5270-601  Group %s is empty and not added.\n"},
    {800, "5270-800  %s Error near: %s<END>\n"},
    {801, "5270-801  The connection terminated.\n"},
    {802, "5270-802  Out of memory.\n"},
    {803, "5270-803  The connections to all clients were broken.\n"},
    {804, "5270-804  The connection to client %d was broken .\n"},
    {831, "5270-831  Send process %d signal %d.\n"},
    {832, "5270-832  Issue interrupt command: %s.\n"},
    {900, "5270-900  Show help information"},
    {901,
     "5270-901  help                 -- Overview of HERD commands and topics.\n"
     "help <command/topic> -- Details of a command or a topic.\n"},
    {902, "5270-902  Group clients"},
    {903,
     "5270-903  group -- show all groups.\n"
     "group <name> -- show the group of <name>.\n"
     "group <name> = <clients> -- set group <name> to have <clients>.\n"
     "group <name> + <clients> -- add <clients> into group <name>.\n"
     "group <name> - <clients> -- delete <clients> from group <name>.\n"
     "\n"
     "<name>: the name of a group.\n"
     "<clients>: list of clients separated by space. <client>:<client>\n"
     "           can be used for a range of clients. Group names can be\n"
     "           used in the list too.\n"
     "Predefined groups are:\n"
     "           0, 1, 2, ..., <num clients - 1> representing individual clients,\n"
     "           'all' containing all clients, and\n"
     "Examples:\n"
     "           group a = 0:2 4     -- Group a has clients 0,1,2,4\n"
     "           group b = 3 a       -- Group b has clients 0,1,2,3,4\n"
     "           group a + b 5:7     -- Group a has clients 0,1,2,3,4,5,6,7\n"},
    {904, "5270-904  Switch client group"},
    {905,
     "5270-905  on <group> -- Set current group to be <group>.\n"
     "              Client commands are broadcast to all members in\n"
     "              current group.\n"},
    {906, "5270-906  Interrupt the execution of clients"},
    {907,
     "5270-907  interrupt -- Stop clients in current group by sending SIGINT.\n"
     "             Available only in interrupt state.\n"},
    {908, "5270-908  Leave interrupt state"},
    {909,
     "5270-909  leave -- To leave interrupt state.\n"
     "         Available only in interrupt state.\n"},
    {910, "5270-910  Kill clients and quit"},
    {911,
     "5270-911  kquit -- Kill all running clients by SIGKILL and quit.\n"
     "         This command should be used only if the client's quit/exit\n"
     "         command does not work. SIGKILL will be sent to all clients'\n"
     "         child processes and then to the clients.\n"},
    {912, "5270-912  Exit current console only"},
    {913,
     "5270-913  exit -- Exit the current console only.\n"
     "         This command should be used if the user wants to exit the\n"
     "         current console\n"},
    {914, "5270-914  toggle < broadcast | <color|bcolor> <name> | interval <second> >"},
    {915,
     "5270-915  toggle broadcast -- turn on/off broadcast mode.\n"
     "         This command is used to turn broadcast mode on and off, After turning\n"
     "         broadcast mode on, message outputs of other consoles will also be displayed.\n"
     "         Available only in normal state.\n"
     "toggle <color|bcolor> <name> -- set the foregound color of messages.\n"
     "         This command is used to set the foreground color of message outputs.\n"
     "         The suboption <color> is used to set the messages of the current console.\n"
     "         The suboption <bcolor> is used to set the messages of other consoles.\n"
     "         <name> can be 'black, red, green, yellow, darkblue, purple, blue, white, or gray'.\n"
     "         The default foreground color is green.\n"
     "Examples:\n"
     "         toggle color blue\n"
     "         toggle bcolor yellow\n"
     "toggle interval <second> -- set the message flush interval.\n"
     "         This command is used to set the message flush interval. The message\n"
     "         flush interval is set due to data aggregation, <second> should\n"
     "         be >=0 and <=30.\n"
     "         The default message flush interval is 5 seconds.\n"
     "Examples:\n"
     "         toggle interval 3\n"},
    {916, "5270-916  Filter client command outputs with regular expression"},
    {917,
     "5270-917  match -- show last client command outputs.\n"
     "match <regexp> -- filter the last client command output with <regexp>.\n"
     "match <regexp> | match <regexp> | ... -- cascade style.\n"
     "<command> | match <regexp> -- filter <command> output with <regexp>.\n"
     "<command> | match <regexp> | match <regexp> | ... -- cascade style.\n"
     "\n"
     "<regexp>: regular expression surrounded by single(double) quotation marks\n"
     "<command>: client command.\n"
     "Examples:\n"
     "           match 'Hello'     -- Show the lines that contain 'Hello' in the last\n"
     "                client command output\n"
     "           match 'Hello' | match 'World'     -- Show the lines that contain \n"
     "                'Hello' and 'World' in last client command output\n"
     "           list | match 'Hello'     -- Show the lines that contain 'Hello' in\n"
     "                the command output\n"
     "           list | match 'Hello' | match 'World'     -- Show the lines that \n"
     "                contain 'Hello' and 'World' in the command output\n"
     "\n"
     "         Available only in normal state.\n"},
    {918, "5270-918  Send secondary prompt messages"},
    {919,
     "5270-919  send command -- send secondary prompt messages.\n"
     "         This command is used in interrupt state to send secondary\n"
     "         prompt messages. After encountering a secondary prompt\n"
     "         issue, press ctrl+c to enter interrupt state and send further\n"
     "         messages.\n"
     "         Available only in interrupt state.\n"},
    {950, "5270-950  What is it?"},
    {951,
     "5270-951  HERD provides an interactive control center for multiple distributed\n"
     "copies of a client. For example, multiple copies of Korn Shell can\n"
     "be launched on different nodes and controlled by HERD, so a command\n"
     "such as 'ls' can be broadcast to all shells and executed in parallel to\n"
     "get the file listing then HERD gathers shell output and presents it\n"
     "to the user. HERD can be configured into a distributed shell, a\n"
     "parallel debugger or something else depending what client is in use.\n"
     "Refer to \"Veltro User Handbook\" for information\n"
     "on configuring HERD.\n"
     "\n"
     "There are two types of commands: HERD commands and client commands.\n"
     "HERD commands provide the capability of managing clients in groups.\n"
     "Client commands are implemented by the client. Any command that HERD\n"
     "does not understand is passed to the clients for\n"
     "interpretation. The availability of commands depends on the state\n"
     "of HERD. Refer to \"Veltro User Handbook\" for\n"
     "information on the HERD states.\n"
     "\n"
     "Clients can be grouped into different groups and there is always a\n"
     "current group to work on. When the user types in a client command,\n"
     "it is broadcast to all members of the current group. By default, the\n"
     "current group is the 'all' group which includes all clients. The\n"
     "user can always switch to another group. Refer to the 'group' command\n"
     "and 'on' command for grouping tasks and switching among groups.\n"},
    {952, "5270-952  Command editing"},
    {953,
     "5270-953  Simple command editing and command history are supported. Here are\n"
     "the keys for editing.\n"
     "\n"
     "  <Ctrl-B>   Move cursor backward.\n"
     "  <Ctrl-F>   Move cursor forward.\n"
     "  <Ctrl-A>   Move cursor to start of line.\n"
     "  <Ctrl-E>   Move cursor to end of line.\n"
     "  <Ctrl-K>   Kill from cursor to end of line.\n"
     "  <Ctrl-D>   Delete the character under cursor.\n"
     "  <Ctrl-P>   Retrieve the previous command in history.\n"
     "  <Ctrl-N>   Retrieve the next command in history.\n"
     "  <Ctrl-R>   Search in history for the commands that contain what is on\n"
     "             current line. Pressing ^R multiple times cycles through them.\n"
     "\n"
     "The arrow keys can be used to move the cursor and retrieve command\n"
     "history, but they may not work if the TERM environment\n"
     "variable is not set correctly.\n"},
    {954, "5270-954  States of HERD and clients"},
    {955,
     "5270-955  Normal state:\n"
     "  * All clients in the current group have prompted for input.\n"
     "  * HERD prompts for input too, e.g. by showing '(all)'.\n"
     "  * Client commands are available. HERD commands are also available,\n"
     "    as long as they are not for interrupt state only.\n"
     "\n"
     "Running state:\n"
     "  * At least one client in the current group has not prompted for input.\n"
     "  * HERD does not prompt but shows client output, if any.\n"
     "  * No commands are available but the user can press <control-C> or\n"
     "    send a SIGINT to HERD to get into interrupt state.\n"
     "\n"
     "Interrupt state:\n"
     "  * At least one client in the current group has not prompted for input\n"
     "    but the user has pressed <control-C> or sent a SIGINT.\n"
     "  * HERD prompts and indicates interrupt state by showing\n"
     "    '(all:int)'. Client output is not displayed.\n"
     "  * HERD commands are available, as long as they are for interrupt state only.\n"},
    {956, "5270-956  Client commands/features to avoid"},
    {957,
     "5270-957  HERD relies on a predefined prompt for tracking client status. To\n"
     "avoid excessive parsing of client output, HERD assumes that the\n"
     "client prompt will not change during a session and the prompt always\n"
     "starts from the beginning of a line. Client commands/features that\n"
     "conflict this assumption should be avoided.\n"},
    {990,
     "5270-990  Type 'help' followed by a command or a topic to see details.\n"
     "Commands starting with a colon(:) are passed to the client directly.\n"
     "All commands can be abbreviated by their prefixes.\n"},
};

// Derived from the array, so a new row needs no change here. It has to be computed in this file,
// because the header declares message_texts without a bound and sizeof cannot be applied to it
// elsewhere. The header must stay included above: its extern declarations give these two const
// objects external linkage, which const objects at namespace scope otherwise lack. Both are
// constant-initialized, so they are ready before the constructor of a global object such as
// message_catalog runs, whatever the order of the source files.
const int message_text_count = sizeof message_texts / sizeof message_texts[0];
