// herda: one agent of the distributed shell.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "agent.h"
#include "waits.h"
#include "message.h"

namespace {

// Prepares the process and runs one agent in it. The option table describes the command line; main
// parses the arguments with a copy of it and passes them to Agent::Initialize, whose result
// becomes the exit status. The file mask and the standard descriptors are settled first, because
// the files, sockets and pipes opened later depend on both. The handlers free the agent, report
// the failure and leave or set the status for a run that threw.
ArgDescription optionTable[] = {
    {ARG_BOOLEAN, 'h', "", "Show help information."},
    {ARG_INTEGER, 'i', "info level",
     "Information level for debug aid. Default: 0.\n\t\t\t0 -- No extra information.\n\t\t\t1 -- "
     "Independent of number of agents/clients.\n\t\t\t2 -- Connections.\n\t\t\t3 -- Commands."},
    {ARG_STRING, 'c', "config file",
     "Configuration file. Default: ~/.herd\n\t\t\tThis parameter is only available for the root "
     "agent."},
    {ARG_STRING, 'I', "instance file",
     "List of hosts to run clients on. Default: 'instances'.\n\t\t\tThis parameter is only "
     "available for the root agent."},
    {ARG_STRING, 'g', "variable=value",
     "Define a global variable.\n\t\t\tThis parameter is only available for the root agent."},
    {ARG_INTEGER, 'f', "fan-out factor",
     "Fan-out factor for launching agents. Default: INT_MAX.\n\t\t\tThis parameter is only "
     "available for the root agent."},
    {ARG_BOOLEAN, 'n', "",
     "Do not launch leaf agents. Default: launch leaf agents.\n\t\t\tThis parameter is only "
     "available for the root agent."},
    {ARG_INTEGER, 'a', "agent id",
     "ID for this agent. Default: -1 (Invalid).\n\t\t\tThis parameter is available for :\n\t\t\t1) "
     "Root agent (0).\n\t\t\t2) Middle agents.\n\t\t\t3) Leaf agents when '-e' is not set."},
    {ARG_STRING, 'H', "server host",
     "Host where server is located. Default: localhost.\n\t\t\tThis parameter is available for "
     ":\n\t\t\t1) Middle agents.\n\t\t\t2) Leaf agents when '-e' is not set."},
    {ARG_INTEGER, 'p', "server port",
     "Server port to connect to. Default: 8800.\n\t\t\tThis parameter is available for :\n\t\t\t1) "
     "Middle agents.\n\t\t\t2) Leaf agents when '-e' is not set."},
    {ARG_BOOLEAN, 'e', "",
     "This agent needs to be launched by an external launcher. \n\t\t\tDefault: launched by its "
     "parent.\n\t\t\tThis parameter is only available for leaf agents."},
    {ARG_STRING, 't', "task id",
     "Either an integer or the name of an environment\n\t\t\tvariable that specifies task id at "
     "runtime, Default: 0.\n\t\t\tThis parameter is available for leaf agents when '-e' is set."},
    {ARG_INTEGER, 'k', "session key", "Session key for connection validation. Default: process pid"},
    {ARG_BOOLEAN, 'K', "",
     "Read the session key from the standard input.\n\t\t\tThe parent agent starts its child agents "
     "so."},
    {ARG_INTEGER, 's', "session number", "HERD's session number (from 1 to N). Default: 1"},
    {ARG_STRING, 'r', "remote shell", "Remote shell to launch clients. Default: 'rsh'."},
    {ARG_NULL, 0, nullptr, nullptr},
};

// Descriptors 0 to 2 that the starter left closed are opened on /dev/null,
// so that no socket or pipe of this agent takes their numbers.
void OpenStandardDescriptors() {
  // The upward order matters: open returns the lowest free number, so with 0 open and 1 closed it
  // returns 1 itself, and leaving it open fills the gap.
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // Opened without O_CLOEXEC, so programs started later inherit it; O_RDWR suits input and
    // output alike.
    int null = open("/dev/null", O_RDWR);
    if (null > fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // What is created from here on gives group and others no rights: a request for 0666 yields 0600.
  // Child processes inherit the mask.
  umask(077);
  OpenStandardDescriptors();
  ReadWaitTuning();
  // The size counts the closing ARG_NULL entry, so the copy ends with it too; Argument is passed
  // no length.
  ArgDescription table[sizeof optionTable / sizeof optionTable[0]];
  for (size_t i = 0; i < sizeof optionTable / sizeof optionTable[0]; i++) table[i] = optionTable[i];

  int status = 0;
  // Stays null until the constructor has returned, so the handlers can tell a bad command line
  // from a failure in Initialize; deleting null does nothing.
  Agent* agent = nullptr;
  try {
    Argument args(argc, argv, table);
    agent = new Agent();
    status = agent->Initialize(args);
    delete agent;
  } catch (Error& error) {
    // A malformed command line, or an error before the role handler ran.
    status = agent == nullptr || agent->IsRoot() ? 1 : 0;
    delete agent;
    error.Show(true);
  } catch (BrokenConnection&) {
    // Initialize threw before its result was assigned, so status is still 0 here, for the root as
    // well.
    delete agent;
    std::printf("Connection is broken.\n");
  } catch (std::bad_alloc&) {
    status = agent == nullptr || agent->IsRoot() ? 1 : 0;
    delete agent;
    std::printf("Out of memory.\n");
  }
  std::fflush(stdout);
  return status;
}
