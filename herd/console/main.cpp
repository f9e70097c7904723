// herd: the console of a distributed shell session.
#include <new>

#include "argument.h"
#include "waits.h"
#include "message.h"
#include "rconsole.h"
#include "readline.h"
#include "term.h"

// The console's terminal, set up before main and restored at the end.
Term term;

namespace {

// The one positional argument is what Console::GetArguments reads as the session number. The
// ARG_NULL row closes the table and must stay last.
ArgDescription argumentTable[] = {
    {ARG_STRING, 0, "session number", "Which debug session to connect to. From 1 - N."},
    {ARG_BOOLEAN, 'h', "", "Show help information."},
    {ARG_INTEGER, 'i', "info level",
     "Information level for debug aid. Default: 0.\n\t\t\t0 -- No extra information.\n\t\t\t1 -- "
     "Independent of number of consoles/clients.\n\t\t\t2 -- Connections.\n\t\t\t3 -- Commands."},
    {ARG_INTEGER, 'k', "session key", "Session key for connection validation."},
    {ARG_NULL, 0, nullptr, nullptr},
};

}  // namespace

// Initialize runs the whole session and returns when it is over. Failures it handles itself come
// back through ExitStatus; those that leave it end in the handlers below with status 1.
int main(int argc, char** argv) {
  ReadWaitTuning();
  Readline::line.SetTerminal(&term);
  int status = 0;
  try {
    Argument arguments(argc, argv, argumentTable);
    Console console;
    // Lets an ending console break off a read at the prompt. It is taken back before the console
    // is destroyed at the end of the try block.
    term.SetWakeDescriptor(console.WakeDescriptor());
    console.Initialize(arguments);
    term.SetWakeDescriptor(-1);
    status = console.ExitStatus();
  } catch (Error& error) {
    error.Show(true);
    status = 1;
  } catch (BrokenConnection&) {
    info(0, 801);
    status = 1;
  } catch (std::bad_alloc&) {
    info(0, 802);
    status = 1;
  }
  return status;
}
