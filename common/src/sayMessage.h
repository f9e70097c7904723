// Numbered messages from an X/Open message catalog, printed with a level
// prefix to any of four destinations, and the programs' debug lines.
#pragma once

#include <nl_types.h>

#include <cstdint>
#include <cstdio>
#include <type_traits>

// Levels: the first argument of _sayMessage_noX.
enum : unsigned {
  MSG_INFO = 0,       // "INFO: "
  MSG_ATTENTION = 1,  // "ATTENTION: "
  MSG_ERROR = 2,      // "ERROR: "
  MSG_SEVERE = 3,     // "SEVERE: "
  MSG_PLAIN = 4,      // no prefix
};

// Destination bits.
enum : int {
  MSG_DEST_STDERR = 1,
  MSG_DEST_POPUP = 2,
  MSG_DEST_FILE = 4,
  MSG_DEST_BUFFER = 8,
};

struct CatalogHandle {
  nl_catd catd;                 // (nl_catd)-1 when no catalog is open
  char *cat_name;
  int32_t set_id;
  const char *const *names;     // message-id table, not copied
  int cat_found;
  char *nls_path;               // NLSPATH when the handle was made ("" if unset)
  char print_string[512];       // the paths tried, each after a newline
  int closed;                   // 0 open, -1 closed
};

// The 948 message ids: number n prints jobrun_msgtbl[n-1].
extern const char *const jobrun_msgtbl[948];
constexpr int JOBRUN_MSGTBL_SIZE = 948;

CatalogHandle *initMessage_noX(const char *cat_name, int set_id, const char *const *names);
int closeMessage_noX(CatalogHandle *handle);

// Sets the language that later opens of a catalog search with (the value
// put in place of "%L"), from a LANG / LC_MESSAGES style value.  A value
// holding "/" or ".." is refused (as if no language were set), so that it
// cannot lead the search out of the catalog directories.  nullptr takes the
// value from the process's own LC_ALL, LC_MESSAGES or LANG (the first that
// is set), checked the same way.  The process's locale is left alone: no
// setlocale, here or at the next open.
void setMessageLanguage_noX(const char *lang);

// Each argument of a message call is classified so that a catalog text is
// used only when its conversions take exactly these arguments:
//   'd' int-sized integer, 'l' long, 'L' long long, 'f' floating point,
//   's' text, 'p' other pointer.
namespace pm_msg_detail {
template <typename T>
constexpr char arg_class() {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, char *> || std::is_same_v<U, const char *>)
    return 's';
  else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>)
    return 'p';
  else if constexpr (std::is_floating_point_v<U>)
    return 'f';
  else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    if constexpr (sizeof(U) <= sizeof(int))
      return 'd';
    else if constexpr (std::is_same_v<std::make_signed_t<U>, long>)
      return 'l';
    else
      return 'L';
  } else {
    static_assert(sizeof(U) == 0, "message arguments must be numbers or texts");
    return '?';
  }
}
template <typename... A>
struct signature {
  static constexpr char value[sizeof...(A) + 1] = {arg_class<A>()..., '\0'};
};
}  // namespace pm_msg_detail

// Prints message `number` with the printf arguments `args`; signature holds
// one class letter per argument (see above).
int _sayMessage_noX_sig(unsigned level, CatalogHandle *handle, int number, const char *signature, ...);

template <typename... A>
int _sayMessage_noX(unsigned level, CatalogHandle *handle, int number, A... args) {
  return _sayMessage_noX_sig(level, handle, number, pm_msg_detail::signature<A...>::value, args...);
}

int _sayDebug_noX(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// op 0 add, 1 remove, 2 set exactly, 3 report; returns the set before.
int setMessageDestination_noX(int bits, int op);
unsigned setMessageLevel_noX(unsigned level);
int setDebugLevel_noX(int level);
void setDebugMode_noX(int mode);
void setMessageFILE_noX(FILE *stream);
FILE *setMessageLog_noX(const char *path);
void setMessageBuffer(char *buffer, int length);
void LockMsg();
void UnlockMsg();

// Checks that a catalog text takes exactly the arguments of `signature`
// (and has no %n); exposed for tests.
bool pm_catalog_text_matches(const char *text, const char *signature);
