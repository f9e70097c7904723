// Shared by the two files of the launcher's network information exchange.
#pragma once

#include <string>

// A whole decimal number (trailing blanks and newlines allowed).
bool pm_netinfo_number(const std::string &text, int *out);
// Up to max numbers separated by sep (the last one runs to the end of the
// payload or its first NUL); returns how many were read.
int pm_netinfo_numbers(const char *payload, int len, char sep, long out[], int max);
// Message 551 naming what task src sent that cannot be taken.
void pm_netinfo_bad(int src, const char *what);

// The handle data (pm_respond_netinfo_handles.cpp).
int pm_netinfo_info_response(int src, const char *payload, int len);
int pm_netinfo_qv_request(int fd, int src, const char *payload, int len);
int pm_netinfo_reinit(int src, const char *payload, int len);
void pm_netinfo_sync_begin(void);

// Forgets everything kept across steps (tests).
void pm_netinfo_reset_for_tests(void);
