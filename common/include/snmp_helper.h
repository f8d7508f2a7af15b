// SNMP GET helper shared by the daemons that read values from the device's
// own SNMP agent: the library set-up (its directories under the staged root
// in the host profile), a bridge from the SNMP library's log to libjotter,
// the interface macros "$if_index(" and "$(" in OID texts, an SNMPv1 session
// template towards the local agent and one GET that yields the value as text.
#pragma once

#include <stddef.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#ifdef __cplusplus
extern "C" {
#endif

// Size of the buffer expand_oid_macros() writes.
#define SNMP_OID_TEXT_SIZE 1024
// Size of the value text of snmp_get().
#define SNMP_VALUE_TEXT_SIZE 4096
// Longest interface name the kernel knows (IFNAMSIZ - 1).
#define SNMP_IFNAME_MAX 15

// ---------------------------------------------------------------------------
// Library set-up

// Points the library's configuration, persistent and MIB directories at the
// device's fixed ones (/etc/snmp, /var/lib/snmp, /usr/share/snmp/mibs,
// resolved under the staged root in the host profile), then initialises it
// for the application name. Call once, before any session is opened.
void snmp_library_init(const char *application);

// The output options of the value printer: quick print on, units off, time
// ticks as a plain number (the library's numeric time-ticks option toggled).
void snmp_set_output_options(void);

// ---------------------------------------------------------------------------
// Log bridge

// The SNMP library's log handler: maps the syslog-style priority (0-2 to 0,
// 3 to 1, 4 to 2, 5-6 to 3, 7 and above to 4) to a libjotter level and logs
// the message as text, never as a format. Always 0.
int snmp_log_bridge(netsnmp_log_handler *handler, int priority, const char *message);
// The libjotter level of a library priority, as above.
int snmp_log_level_of(int priority);
// Registers snmp_log_bridge for every priority up to debug (7); null when the
// library refuses. Remove it with snmp_log_bridge_unregister.
netsnmp_log_handler *snmp_log_bridge_register(void);
void snmp_log_bridge_unregister(netsnmp_log_handler *handler);

// ---------------------------------------------------------------------------
// OID macros

// The interface named by text up to its first ")" (at most 15 characters),
// its kernel index (SIOCGIFINDEX) written in decimal into output. -1 without
// a ")", for a longer name (logged), when the socket cannot be made, when the
// kernel does not know the name (logged as "%s ioctl on '%s'\n") or when the
// number does not fit.
int get_ifindex(const char *text, char *output, size_t size);

// Expands the macros of an OID text into output (SNMP_OID_TEXT_SIZE bytes):
// the text is split at "."; a piece beginning with "$if_index(" or "$("
// becomes the index of the interface named after the prefix (a piece whose
// macro fails stays as it was); the pieces are joined with "." (a leading "."
// kept, empty pieces dropped). 0, or -1 when the result does not fit
// (logged; output is then empty).
int expand_oid_macros(const char *oid_text, char *output);

// ---------------------------------------------------------------------------
// Session template and GET

// The first IPv4 address of host as dotted decimal into output (at least
// INET_ADDRSTRLEN bytes); the resolver is asked again up to 5 times while it
// answers EAI_AGAIN. 0 or -1 (logged).
int resolve_ipv4_address(const char *host, char *output);

// A session template towards the local agent: the library's defaults, peer
// the address of "localhost" (127.0.0.1 when it does not resolve) on the
// default port, SNMPv1, the community copied. Null when memory runs out.
// Release it with snmp_session_template_free.
netsnmp_session *snmp_session_template_new(const char *community);
void snmp_session_template_free(netsnmp_session *session);

// One GET of the OID on an open session; the value printed by the library's
// value printer into value (size bytes; SNMP_VALUE_TEXT_SIZE by the callers).
// 0, or -1: an error status in the response ("Error in packet\nReason: %s\n"
// and "Failed object: <oid>\n" on standard error), a time-out ("Timeout: No
// Response from %s.\n" at level 4), a value that does not fit (logged) or any
// other failure.
int snmp_get(netsnmp_session *session, const oid *name, size_t length, char *value, size_t size);

#ifdef __cplusplus
}
#endif
