// The status CGI's front: the request's checks, the session rule, the
// replies' headers, the query parser and the page table.
#pragma once

#include <string>

struct query_options {
  char *page;
  char *devname;
  char *selected;  // parsed; no page uses it
  char *cc;
  char *modulation;
  char *band;
};

using page_handler = void (*)(const query_options *options, int flags);

struct page_entry {
  const char *name;
  page_handler handler;
};

// Ends with a row whose name is null; the first row is the fallback.
extern const page_entry page_table[];

// Writes the error reply and ends the process with status 1.
[[noreturn]] void send_error_reply(int code, const char *message);

// Fills options (zeroed first) from the query text; false when memory ran out.
bool parse_query(const char *text, query_options *options);
void free_query(query_options *options);
const page_entry *find_page(const query_options *options);

// The session file's name ("SESSION-<token>") from the cookie text, or ""
// when the cookie has no usable session piece.
std::string session_token(const char *cookie);
// The session rule: a file last touched at most 3600 seconds before now on
// the monotonic clock, and not after it.
bool session_age_ok(long modified, long now);
// Checks /tmp/sessions/<token> and touches it; false when it is not valid.
bool check_session(const std::string &token);

// The CGI run (GATEWAY_INTERFACE set) and the shell run; both return the
// exit status.
int cgi_main();
int shell_main(int argc, char **argv);
