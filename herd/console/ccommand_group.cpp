// The console commands on groups: `group` with its -, + and = forms, the
// group expressions they take, and `on`.
#include <climits>
#include <cstdio>

#include "message.h"
#include "rconsole.h"
#include "tools.h"

namespace {

// Past every int: a number beyond int, which is no client on any build.
constexpr long long BEYOND_INT = INT_MAX + 1LL;

// The value of a NUMBER token, at most BEYOND_INT.
long long client_number(const Token& token) {
  // The loop stops as soon as the value reaches BEYOND_INT, so long digit strings cannot overflow:
  // 99999999999 stops after ten digits and comes back as 2147483648.
  long long value = 0;
  for (const char* p = token.begin; p < token.end && value < BEYOND_INT; p++) value = value * 10 + (*p - '0');
  return value < BEYOND_INT ? value : BEYOND_INT;
}

}  // namespace

// `group` alone shows all groups, with a name that one group, and with a symbol after the name it
// changes the group. A name may not start with a digit, since expressions read that as a client
// number, nor may "all" be changed, because expressions are checked against it.
void Console::GroupCommand(Token& token) {
  switch (token.Next()) {
    case END:
      groupList.ShowAll();
      return;
    case SYMBOL:
      token.Throw(510);
    default:
      break;
  }
  std::string name = token;
  if (token.Next() == END) {
    Group* group = groupList.FindGroup(name);
    // The scan is already one token past the name, hence the error on the previous token.
    if (!group) token.ThrowPrev(511);
    group->Show(name);
    return;
  }
  if (c_isdigit(static_cast<unsigned char>(name[0]))) token.ThrowPrev(512);
  if (name == "all") token.ThrowPrev(513);
  GroupSubcommand(name, token);
}

// The expression is parsed into a separate group first. An error in it throws before the named
// group is touched, and "= g 5" may refer to the group being redefined.
void Console::GroupSubcommand(const std::string& name, Token& token) {
  Group clients;
  if (token == '-' && token.type == SYMBOL) {
    Group* group = groupList.FindGroup(name);
    if (!group) token.Throw(511);
    ParseGroupExpression(clients, token);
    group->Delete(clients);
    // Sent while the group is still listed, as BroadcastGroupUpdate asserts that it exists; a
    // group about to vanish is thus announced as empty.
    BroadcastGroupUpdate(name);
    if (!group->Empty()) {
      group->Show(name);
      return;
    }
    groupList.erase(name);
    info(0, 600, name.c_str());
    if (currentGroupName == name) SetCurrentGroup("all");
  } else if (token == '+' && token.type == SYMBOL) {
    ParseGroupExpression(clients, token);
    // An empty expression does not create a new group, but it is accepted for an existing one,
    // which stays as it is.
    if (clients.Empty() && !groupList.FindGroup(name)) {
      info(0, 601, name.c_str());
      return;
    }
    Group& group = groupList[name];
    group.Add(clients);
    group.Show(name);
    BroadcastGroupUpdate(name);
  } else if (token == '=' && token.type == SYMBOL) {
    ParseGroupExpression(clients, token);
    Group& group = groupList[name];
    group = clients;
    group.Show(name);
    BroadcastGroupUpdate(name);
  } else {
    token.Throw(514);
  }
}

// Collects names, client numbers and ranges into result. A number stays pending until the next
// token tells whether it stands alone or opens a range. In "1:3 5", the colon turns the pending 1
// into a range start, 3 adds Range(1, 4), that is 1, 2 and 3, and the end of the line settles 5.
bool Console::ParseGroupExpression(Group& result, Token& token) {
  Group& all = *groupList.FindGroup("all");
  enum { NOTHING, SINGLE, RANGE_START } pending = NOTHING;
  long long first = 0;
  Token colon = token;  // where an open range began
  auto settle = [&]() {
    if (pending == SINGLE) {
      if (first >= BEYOND_INT || !all.HasMember(ClientId(first))) token.Throw(515);
      result.Add(ClientId(first));
    } else if (pending == RANGE_START) {
      colon.Throw(518);
    }
    pending = NOTHING;
  };
  for (;;) {
    switch (token.Next()) {
      case IDENTIFIER: {
        Group* named = groupList.FindGroup(token);
        if (!named) token.Throw(511);
        result.Add(*named);
        settle();
        break;
      }
      case NUMBER: {
        long long number = client_number(token);
        if (pending == RANGE_START) {
          if (number < first) token.Throw(516);
          // The range ends one past its last client, so INT_MAX is refused before the addition
          // could overflow.
          if (number >= INT_MAX) token.Throw(515);
          Range range(int(first), int(number) + 1);
          if (!all.HasRange(range)) token.Throw(515);
          result.Add(range);
          pending = NOTHING;
        } else {
          settle();
          first = number;
          pending = SINGLE;
        }
        break;
      }
      case SYMBOL:
        // A colon is valid only right after a single number: ":3" and "1::3" fail here, while "1:"
        // fails in settle, at the colon.
        if (token != ':' || pending != SINGLE) token.Throw(517);
        colon = token;
        pending = RANGE_START;
        break;
      case QUOTATION:
      case ERRFORMAT:
        break;
      case END:
        settle();
        return true;
    }
  }
}

void Console::OnCommand(Token& token) {
  if (token.Next() == END) token.Throw(550);
  std::string name = token;
  if (!groupList.FindGroup(name)) token.Throw(550);
  SetCurrentGroup(name);
  // A group with a client still at work opens in the interrupt state, where it can be interrupted
  // or sent input.
  SetStatus(IsReady(name) ? NORMAL : INTERRUPT);
}
