// Internal to the option parser: the option table and the per-call state.
#pragma once

#include "pm_common_options.h"

// Row flags.
enum : unsigned {
  O_NOEXPORT = 1u,      // the flag does not export its value
  O_ALWAYS = 2u,        // pass 2 reads the variable even after the flag
  O_NEVER = 4u,         // pass 2 never reads the variable
  O_CHILD_SKIP = 8u,    // pass 2 skips the variable in a child call
  O_UPPER = 16u,        // exported upper-cased; pass 2 upper-cases the variable
  O_NULL_NONE = 32u,    // flag value "NULL" (text rows): none, nothing exported
  O_EMPTY_NONE = 64u,   // an empty value (text rows): none, nothing exported
  O_DEFAULT = 128u,     // an unset variable takes the default
  O_DEF_EXPORT = 256u,  // ... and the default text is exported
  O_BAD_EXPORT = 512u,  // keyword rows: a bad flag value is exported anyway
  O_BAD_STOP = 1024u,   // keyword rows: a bad flag value stops the parse
  O_KEEP_CASE = 2048u,  // keyword rows: stored and exported as given
  O_NOSTORE = 4096u,    // validation only
  O_NULL_FLAG = 8192u,  // "NULL" means none only as the flag's value
};

enum pm_opt_kind { K_INT, K_BOOL, K_TEXT, K_SIZE, K_KEYWORD, K_FUNC };

struct pm_option;

// State of one pm_parse_args call.
struct pm_parse_ctx {
  bool child;       // MP_CHILD set
  bool from_flag;   // the value comes from the command line
  int errors;
  // The command-line cursor, for options whose value may continue into
  // the following entries.
  int delete_flag;
  int index;
  int remaining;
  int *argc;
  char **argv;
  int removed;
};

// Outcome of handling one value.
enum : int { H_OK = 0, H_BAD = 1, H_STOP = 2 };

// value: the text (never none); name: the flag as written or the variable.
typedef int (*pm_opt_handler)(const pm_option &o, const char *value, const char *name,
                              pm_parse_ctx &c);

struct pm_option {
  const char *flag = nullptr;
  const char *flag2 = nullptr;       // second name, or none
  const char *var = nullptr;         // the MP_ variable, or none
  pm_opt_kind kind = K_TEXT;
  unsigned flags = 0;
  void *target = nullptr;            // int* or char** by kind; none
  int min = 0, max = 0;              // numbers: range; sizes: max is the limit
  int flag_msg = 0, var_msg = 0;     // bad value messages
  const char *flag_name = nullptr;   // name in flag messages (none: the flag as written)
  int dnum = 0;                      // default number (O_DEFAULT)
  const char *dtext = nullptr;       // default text, also the exported default
  int *marker = nullptr;             // set to 1 when given by flag or variable
  int child_msg = 0;                 // in a child call the flag is ignored with this message
  const char *const *keywords = nullptr;  // K_KEYWORD: accepted values (upper case)
  pm_opt_handler handler = nullptr;       // K_FUNC
};

extern const pm_option pm_options[];
extern const int pm_options_count;

// Handles one value of row o (flag or variable).
int pm_option_value(const pm_option &o, const char *value, const char *name, pm_parse_ctx &c);
// Applies the default of row o for an unset variable.
void pm_option_default(const pm_option &o);

// Messages of the option parser: msg with the flag or variable name and the
// value, or with only the value for the messages that name no option.
void pm_opt_say(unsigned level, int msg, const char *name, const char *value);
// pm_check_int reporting bad values through pm_opt_say.
int pm_check_int_say(const char *text, int minimum, int maximum, int *result, int msg,
                     const char *name);

// Command-line continuation: the entry at the cursor, or none; and its
// removal.
const char *pm_opt_peek(pm_parse_ctx &c);
void pm_opt_take(pm_parse_ctx &c);
