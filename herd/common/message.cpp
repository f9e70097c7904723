// Message lookup: built-in texts, and the catalog when it offers a text that
// is safe to use in their place.
#include "message.h"

#include <locale.h>
#include <nl_types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "message_texts.h"

MessageCatalog message_catalog;

MessageCatalog::MessageCatalog() {
  for (int i = 0; i < message_text_count; i++) {
    emplace(message_texts[i].number, message_texts[i].text);
    index.emplace(message_texts[i].number, i + 1);
  }
}

int MessageCatalog::GetIndex(int code) const {
  auto it = index.find(code);
  return it == index.end() ? 0 : it->second;
}

namespace {

constexpr int ID_LENGTH = 10;  // "5270-NNN  "
const char* const CATALOG_NAME = "qvx_shell.cat";

nl_catd catalog = reinterpret_cast<nl_catd>(-1);
std::once_flag catalog_once;

// The conversions of a format, each as its length modifier and letter; false
// for a format that writes through a pointer (%n), takes a width or precision
// argument (*) or names argument positions ($).
bool conversions(const char* format, std::string& out) {
  out.clear();
  for (const char* p = format; *p != '\0'; p++) {
    if (*p != '%') continue;
    p++;
    if (*p == '%') continue;
    while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) p++;
    while (*p >= '0' && *p <= '9') p++;
    if (*p == '.') {
      p++;
      while (*p >= '0' && *p <= '9') p++;
    }
    while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) out += *p++;
    if (*p == '\0' || std::strchr("diouxXeEfFgGaAcsp", *p) == nullptr) return false;
    out += *p;
    out += ',';
  }
  return true;
}

// A catalog text stands in for the default only when it carries the same
// identifier and takes the same arguments.
bool catalog_text_fits(const char* text, const char* fallback) {
  if (text == fallback || std::strncmp(text, fallback, ID_LENGTH) != 0) return false;
  std::string mine, theirs;
  return conversions(text, mine) && conversions(fallback, theirs) && mine == theirs;
}

void open_catalog() {
  // A program running with privileges it did not start with, or as root,
  // uses the built-in texts: the catalog path comes from the environment.
  if (geteuid() == 0 || geteuid() != getuid() || getegid() != getgid()) return;
  setlocale(LC_MESSAGES, "");
  catalog = catopen(CATALOG_NAME, 0);
}

thread_local char unknown_text[64];

}  // namespace

const char* get_message(int code) {
  int saved = errno;
  std::call_once(catalog_once, open_catalog);
  const char* text;
  auto it = message_catalog.find(code);
  if (it == message_catalog.end()) {
    std::snprintf(unknown_text, sizeof unknown_text, "5270-%03d  Message %d is not defined.\n",
                  code % 1000, code);
    text = unknown_text;
  } else {
    text = it->second;
    if (catalog != reinterpret_cast<nl_catd>(-1)) {
      const char* t = catgets(catalog, 1, message_catalog.GetIndex(code), text);
      if (t != nullptr && catalog_text_fits(t, text)) text = t;
    }
  }
  if (code == 800 || code >= 900) text = std::strlen(text) < ID_LENGTH ? "" : text + ID_LENGTH;
  errno = saved;
  return text;
}
