// The server's reply to a heartbeat: errors, tasks, requested statistics,
// requested alarms and a new heartbeat interval.
//
// The reply file holds the response's header blocks and then the body. The
// header blocks are skipped first (a header line may hold "<", as a Link
// header does), then any text before the first "<". The parser keeps what it
// read before an error, and a body without any element is an empty root.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "agent.h"
#include "jobs.h"
#include "jotter.h"
#include "platform/paths.h"

namespace {

// The longest heartbeat interval a reply may set: one week.
constexpr long long kMaxInterval = 7LL * 24 * 3600;

bool read_whole(const std::string &path, std::string *out) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

// All character data of an element (its text and CDATA pieces, however a
// comment or a CDATA section splits them).
std::string element_text(const pugi::xml_node &node) {
  std::string text;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  return text;
}

const char *attribute(const pugi::xml_node &node, const char *name) {
  pugi::xml_attribute a = node.attribute(name);
  return a ? a.value() : nullptr;
}

// A whole decimal number within [low, high]; false for anything else.
bool decimal(const char *text, long long low, long long high, long long *out) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text) return false;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  if (*end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

const char *present(const pugi::xml_node &node, const char *name) {
  const char *v = attribute(node, name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

// The body of a reply file: after the header blocks, from the first "<".
std::string_view reply_body(std::string_view text) {
  while (text.substr(0, 5) == "HTTP/") {
    size_t crlf = text.find("\r\n\r\n");
    size_t lf = text.find("\n\n");
    size_t end = std::string_view::npos;
    size_t skip = 0;
    if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
      end = crlf;
      skip = 4;
    } else if (lf != std::string_view::npos) {
      end = lf;
      skip = 2;
    }
    if (end == std::string_view::npos) return {};  // headers only
    text.remove_prefix(end + skip);
  }
  size_t lt = text.find('<');
  return lt == std::string_view::npos ? std::string_view() : text.substr(lt);
}

int parse_heartbeat_reply(agent_context *ctx, const char *path) {
  std::string content;
  if (!read_whole(platform::path(path), &content)) return -1;
  std::string_view body = reply_body(content);
  pugi::xml_document doc;
  // Whatever was read before an error is used like a complete reply.
  doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  pugi::xml_node root = doc.document_element();  // empty for a body without elements

  // Errors reject the whole reply.
  int errors = 0;
  for (pugi::xml_node e = root.child("errors").child("error"); e; e = e.next_sibling("error")) {
    const char *code = attribute(e, "code");
    log_message(1, "Server error: %s, error code = %s\n", element_text(e).c_str(), code != nullptr ? code : "");
    ++errors;
  }
  if (root.child("errors") && errors > 0) return -1;

  for (pugi::xml_node t = root.child("task"); t; t = t.next_sibling("task")) {
    job_record *job = job_alloc();
    if (job == nullptr) {
      log_message_errno(1, "Failed to allocate job 'j'");
      return -1;
    }
    std::string data = element_text(t);
    job->type_name = qrux_strdup(attribute(t, "type"));
    job->id = qrux_strdup(attribute(t, "id"));
    job->data = static_cast<char *>(std::malloc(data.size() + 1));
    if (job->data != nullptr) std::memcpy(job->data, data.c_str(), data.size() + 1);
    job->data_length = data.size();
    if (task_type_from_name(job) == 0) {
      list_add_tail(&job->link, &ctx->jobs);
    } else {
      job_free(job);
    }
  }

  stats_clear(ctx);
  pugi::xml_node requested = root.child("requested-statistics");
  if (requested) {
    for (pugi::xml_node s = requested.child("stat"); s; s = s.next_sibling("stat")) {
      const char *id = attribute(s, "id");
      const char *oid = attribute(s, "oid");
      if (id == nullptr || oid == nullptr) {
        log_message(2, "Invalid 'requested-statistics' received, missing 'id' and/or 'oid'");
        continue;
      }
      stat_entry *e = stat_alloc();
      if (e == nullptr) {
        log_message_errno(1, "Failed to allocate 'qrux_oid'");
        return -1;
      }
      e->id = qrux_strdup(id);
      e->oid = qrux_strdup(oid);
      e->desc = qrux_strdup(attribute(s, "desc"));
      list_add_tail(&e->link, &ctx->stats);
      log_message(4, "[%s] Added new statistics configuration. ID: [%s] OID: [%s]\n", "xml_extract_stats", id, oid);
    }
    resolve_requested_stats(ctx);
  }

  alarms_clear(ctx);
  pugi::xml_node alarms = root.child("requested-alarms");
  for (pugi::xml_node a = alarms.child("alarm"); a; a = a.next_sibling("alarm")) {
    alarm_subscription *sub = alarm_alloc();
    if (sub == nullptr) return -1;
    long long v = 0;
    if (decimal(present(a, "id"), INT32_MIN, INT32_MAX, &v)) sub->id = static_cast<int32_t>(v);
    sub->name = qrux_strdup(present(a, "name"));
    sub->desc = qrux_strdup(present(a, "desc"));
    if (decimal(present(a, "threshold"), LLONG_MIN, LLONG_MAX, &v)) sub->threshold = v;
    sub->oid = qrux_strdup(present(a, "oid"));
    const char *op = present(a, "op");
    sub->op = op == nullptr ? 0
              : std::strcmp(op, "equal") == 0 ? 2
              : std::strcmp(op, "below") == 0 ? 1
                                               : 0;
    sub->ifname = qrux_strdup(present(a, "ifname"));
    if (sub->id == 0) {
      alarm_free(sub);
      continue;
    }
    list_add_tail(&sub->link, &ctx->alarms);
  }

  pugi::xml_node interval = root.child("heartbeat-interval");
  long long seconds = 0;
  if (interval && decimal(element_text(interval).c_str(), 1, kMaxInterval, &seconds))
    ctx->heartbeat_interval = static_cast<uint32_t>(seconds);
  return 0;
}
