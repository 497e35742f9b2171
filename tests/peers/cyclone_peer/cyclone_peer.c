/* Peer A: a ROS 2 graph member on CycloneDDS, following the conventions of
 * Humble's Cyclone middleware, with its own serializer (idlc types from
 * ros_types.idl). It prints one machine-readable line per event on stdout.
 *
 *   cyclone_peer [--domain N] COMMAND ...
 *
 *   talk TYPE TOPIC [--count N] [--qos Q] [--no-wait] [--matched M] [--stay] [FIELDS]
 *       waits for M matched readers (1 by default; none with --no-wait: a
 *       volatile sample reaches only the readers matched when it is written),
 *       writes N samples (for
 *       internvl numbered by time_sec from --time-sec up), waits for their
 *       acknowledgment ("ACKED"); --stay keeps it running and reports
 *       "MATCHED n" on every match change.
 *   listen TYPE TOPIC [--count N] [--qos Q]
 *       "READY", "MATCHED n", and one "SAMPLE ..." line per sample.
 *   call SERVICE [--count N] [--no-reply-reader]
 *       an Empty client with the {guid, seq} request header and "clientid="
 *       user data; "READY" once the service's endpoints matched (same
 *       "serviceid="), "REPLY seq guid" per reply, "TIMEOUT seq" (exit 1) or
 *       "DONE n".
 *   nodes
 *       prints the graph ("GRAPH BEGIN" ... "GRAPH END") whenever it changes:
 *       participants, their nodes from ros_discovery_info, and each node's
 *       endpoints with topic, type, reliability, durability and user data.
 *   echo TOPIC_IN TOPIC_OUT | ping TOPIC_OUT TOPIC_IN --count N [--points P]
 *   flood TOPIC --count N [--points P] [--number-paths] [--interval-ms M]
 *   sink TOPIC --count N
 *       benchmark modes on DirtyRecognition; --number-paths gives sample i
 *       the picture path "/p<i>.jpg" (one meta file each at the collector);
 *       --interval-ms paces the samples M ms apart (a burst that a reader
 *       keeping the last 10 can follow).
 *
 * TYPE is internvl, dirty or task. Q is a comma list of reliable,
 * best_effort, volatile, transient_local, depth=N, keep_all. Text fields take
 * "hex:..." for raw bytes. Fields: --picture-path --result --time-sec
 * --result-source --zones "x,y,z;x,y,z|..." ('|' between polygons) --points N
 * (one polygon of N points) --sec --nanosec --frame-id --task-id --map-id
 * --sub-task-id. Every wait is capped at 20 s.
 */
#include <inttypes.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "dds/dds.h"
#include "ros_types.h"

#define WAIT_CAP DDS_SECS(20)

/* The single participant created in `main`; every topic, reader, writer and waitset in this
   program is made under it, and deleting it in `main` ends them all. */
static dds_entity_t g_pp;

/* Exit code 2 marks setup and usage failures, separate from the exit code 1 that commands return
   on a timeout. */
static void die(const char* what, dds_return_t rc) {
  fprintf(stderr, "cyclone_peer: %s: %s\n", what, dds_strretcode(rc));
  exit(2);
}

static void line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/* Flushes after each line so that a process reading stdout through a pipe sees every event line as
   soon as it happens. */
static void line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

/* Monotonic clock in nanoseconds, used only for the round-trip and rate measurements; the
   deadlines elsewhere come from `dds_time()`. */
static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* ---- options ---- */

typedef struct {
  int argc;
  char** argv;
} args_t;

/* Scans every argument, positional ones included, and returns the word after the first exact
   match. A name given as the last argument has no value and yields `def`. For example, with `dirty
   t --count 5`, `--count` gives "5". */
static const char* opt(const args_t* a, const char* name, const char* def) {
  for (int i = 0; i + 1 < a->argc; ++i)
    if (strcmp(a->argv[i], name) == 0) return a->argv[i + 1];
  return def;
}

/* Matches the name anywhere in the list, even where it is the value of another option. */
static bool flag(const args_t* a, const char* name) {
  for (int i = 0; i < a->argc; ++i)
    if (strcmp(a->argv[i], name) == 0) return true;
  return false;
}

static long opt_long(const args_t* a, const char* name, long def) {
  const char* v = opt(a, name, NULL);
  /* Parsed in base 10 with `strtol`, so a value that is not a number reads as 0. */
  return v ? strtol(v, NULL, 10) : def;
}

/* A text option; "hex:..." gives raw bytes. Returns a malloc'd NUL-terminated copy. */
static char* opt_text(const args_t* a, const char* name) {
  /* An absent option becomes an empty string. After "hex:", each pair of digits is one byte, so
     "hex:4142" gives "AB"; n = strlen / 2 ignores a trailing odd digit. */
  const char* v = opt(a, name, "");
  if (strncmp(v, "hex:", 4) != 0) return dds_string_dup(v);
  v += 4;
  size_t n = strlen(v) / 2;
  char* out = dds_alloc(n + 1);
  for (size_t i = 0; i < n; ++i) {
    unsigned b;
    sscanf(v + 2 * i, "%2x", &b);
    out[i] = (char)b;
  }
  out[n] = 0;
  return out;
}

/* Starts from reliable (10 s max blocking), volatile and keep last 10, then applies the tokens
   from left to right, so a later token overrides an earlier one: "best_effort,reliable" ends up
   reliable. */
static dds_qos_t* qos_from(const char* text) {
  dds_qos_t* q = dds_create_qos();
  dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_SECS(10));
  dds_qset_durability(q, DDS_DURABILITY_VOLATILE);
  dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 10);
  char buf[256];
  /* The copy is needed because `strtok` writes into its input; text longer than 255 bytes is cut
     off. */
  snprintf(buf, sizeof buf, "%s", text ? text : "");
  for (char* tok = strtok(buf, ","); tok; tok = strtok(NULL, ",")) {
    if (strcmp(tok, "reliable") == 0)
      dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_SECS(10));
    else if (strcmp(tok, "best_effort") == 0)
      dds_qset_reliability(q, DDS_RELIABILITY_BEST_EFFORT, 0);
    else if (strcmp(tok, "volatile") == 0)
      dds_qset_durability(q, DDS_DURABILITY_VOLATILE);
    else if (strcmp(tok, "transient_local") == 0)
      dds_qset_durability(q, DDS_DURABILITY_TRANSIENT_LOCAL);
    else if (strncmp(tok, "depth=", 6) == 0)
      dds_qset_history(q, DDS_HISTORY_KEEP_LAST, atoi(tok + 6));
    else if (strcmp(tok, "keep_all") == 0)
      dds_qset_history(q, DDS_HISTORY_KEEP_ALL, 0);
    else {
      fprintf(stderr, "cyclone_peer: unknown qos %s\n", tok);
      /* An unknown token is a usage error and ends the process with code 2. */
      exit(2);
    }
  }
  return q;
}

/* ---- message types ---- */

typedef enum { T_INTERNVL, T_DIRTY, T_TASK } msg_kind;

static msg_kind kind_of(const char* name) {
  if (strcmp(name, "internvl") == 0) return T_INTERNVL;
  if (strcmp(name, "dirty") == 0) return T_DIRTY;
  if (strcmp(name, "task") == 0) return T_TASK;
  fprintf(stderr, "cyclone_peer: unknown type %s\n", name);
  exit(2);
}

static const dds_topic_descriptor_t* desc_of(msg_kind k) {
  switch (k) {
    case T_INTERNVL: return &kestrune_protocol_msg_dds__InternvlDetect__desc;
    case T_DIRTY: return &kestrune_protocol_msg_dds__DirtyRecognition__desc;
    /* Every kind not matched above, which here is only T_TASK, maps to the task descriptor. */
    default: return &kestrune_protocol_msg_dds__TaskAndMapId__desc;
  }
}

static dds_entity_t topic(const dds_topic_descriptor_t* desc, const char* name) {
  dds_entity_t t = dds_create_topic(g_pp, desc, name, NULL, NULL);
  /* Any failure to create a topic ends the process through `die`. */
  if (t < 0) die("create topic", t);
  return t;
}

typedef kestrune_protocol_msg_dds__DirtyRecognition_ dirty_t;
typedef geometry_msgs_msg_dds__Polygon_ polygon_t;
typedef geometry_msgs_msg_dds__Point32_ point_t;

/* Builds a single polygon whose point i is (i, -i, 0.5): for points=3, that is (0,0,0.5),
   (1,-1,0.5), (2,-2,0.5). `_release` set to true lets `dds_sample_free` with DDS_FREE_ALL free
   these buffers. */
static void fill_dirty_points(dirty_t* m, long points) {
  m->dirty_zones._length = m->dirty_zones._maximum = 1;
  m->dirty_zones._buffer = dds_sequence_geometry_msgs_msg_dds__Polygon__allocbuf(1);
  m->dirty_zones._release = true;
  polygon_t* p = &m->dirty_zones._buffer[0];
  p->points._length = p->points._maximum = (uint32_t)points;
  p->points._buffer = dds_sequence_geometry_msgs_msg_dds__Point32__allocbuf((uint32_t)points);
  p->points._release = true;
  for (long i = 0; i < points; ++i) p->points._buffer[i] = (point_t){(float)i, (float)-i, 0.5f};
}

/* "x,y,z;x,y,z|x,y,z" */
static void fill_dirty_zones(dirty_t* m, const char* text) {
  /* There is always one more polygon than '|' characters, so empty text gives one polygon with no
     points. "1,2,0;3,4,0|5,6,0" gives two polygons, of 2 points and 1 point. */
  uint32_t n = 1;
  for (const char* c = text; *c; ++c) n += *c == '|';
  m->dirty_zones._length = m->dirty_zones._maximum = n;
  m->dirty_zones._buffer = dds_sequence_geometry_msgs_msg_dds__Polygon__allocbuf(n);
  m->dirty_zones._release = true;
  const char* c = text;
  for (uint32_t i = 0; i < n; ++i) {
    const char* end = strchr(c, '|');
    if (!end) end = c + strlen(c);
    /* A polygon that is not empty has one more point than it has ';' characters; an empty one has
       none and gets a NULL buffer. */
    uint32_t np = end > c ? 1 : 0;
    for (const char* d = c; d < end; ++d) np += *d == ';';
    polygon_t* p = &m->dirty_zones._buffer[i];
    p->points._length = p->points._maximum = np;
    p->points._buffer = np ? dds_sequence_geometry_msgs_msg_dds__Point32__allocbuf(np) : NULL;
    p->points._release = true;
    for (uint32_t j = 0; j < np; ++j) {
      float x, y, z;
      sscanf(c, "%f,%f,%f", &x, &y, &z);
      p->points._buffer[j] = (point_t){x, y, z};
      /* Moves past the next ';' but never past this polygon's end, so the last point of a polygon
         leaves `c` at the '|'. */
      c = strchr(c, ';');
      if (!c || c > end)
        c = end;
      else
        ++c;
    }
    /* Skips the '|' so that the next polygon starts at its first coordinate. */
    c = *end ? end + 1 : end;
  }
}

/* A sample of kind k from the command line; free with dds_sample_free(.., DDS_FREE_ALL). */
static void* make_sample(msg_kind k, const args_t* a) {
  void* s = dds_alloc(desc_of(k)->m_size);
  if (k == T_INTERNVL) {
    kestrune_protocol_msg_dds__InternvlDetect_* m = s;
    m->picture_path = opt_text(a, "--picture-path");
    m->result = opt_text(a, "--result");
    m->time_sec = strtoll(opt(a, "--time-sec", "0"), NULL, 10);
  } else if (k == T_DIRTY) {
    dirty_t* m = s;
    /* `--points` takes precedence over `--zones` when both are given. */
    if (opt(a, "--points", NULL))
      fill_dirty_points(m, opt_long(a, "--points", 0));
    else if (opt(a, "--zones", NULL))
      fill_dirty_zones(m, opt(a, "--zones", ""));
    m->result_source = opt_text(a, "--result-source");
    m->picture_path = opt_text(a, "--picture-path");
    m->result = opt_text(a, "--result");
    m->time_sec = strtoll(opt(a, "--time-sec", "0"), NULL, 10);
  } else {
    kestrune_protocol_msg_dds__TaskAndMapId_* m = s;
    m->header.stamp.sec = (int32_t)opt_long(a, "--sec", 0);
    m->header.stamp.nanosec = (uint32_t)strtoul(opt(a, "--nanosec", "0"), NULL, 10);
    m->header.frame_id = opt_text(a, "--frame-id");
    m->task_id = opt_text(a, "--task-id");
    m->map_id = opt_text(a, "--map-id");
    m->sub_task_id = opt_text(a, "--sub-task-id");
  }
  return s;
}

static void hex_into(char* out, const char* s) {
  /* Writes "hex:" and then two lowercase digits per byte, the same form that `opt_text` reads, so
     a printed field can be given back as an option; "ab" becomes "hex:6162", and NULL is printed
     as an empty field. */
  static const char d[] = "0123456789abcdef";
  strcpy(out, "hex:");
  out += 4;
  for (const unsigned char* p = (const unsigned char*)(s ? s : ""); *p; ++p) {
    *out++ = d[*p >> 4];
    *out++ = d[*p & 15];
  }
  *out = 0;
}

/* Two characters per byte plus the 4-byte prefix and the NUL need 2n+5 bytes; 2n+8 covers that. */
#define HEXBUF(s) (2 * strlen((s) ? (s) : "") + 8)

static void print_sample(msg_kind k, const void* s) {
  if (k == T_INTERNVL) {
    const kestrune_protocol_msg_dds__InternvlDetect_* m = s;
    char a[HEXBUF(m->picture_path)], b[HEXBUF(m->result)];
    hex_into(a, m->picture_path);
    hex_into(b, m->result);
    line("SAMPLE internvl picture_path=%s result=%s time_sec=%" PRId64, a, b, m->time_sec);
  } else if (k == T_DIRTY) {
    const dirty_t* m = s;
    /* Space for the zones text: 64 bytes for the count and the NUL, plus 2 per polygon for '|',
       plus 48 per point for three "%.9g" numbers and their separators. One polygon of 2 points
       needs 64+2+96=162 bytes and prints as "1:1,2,0;3.5,-1,0". */
    size_t cap = 64;
    for (uint32_t i = 0; i < m->dirty_zones._length; ++i)
      cap += 2 + 48 * (size_t)m->dirty_zones._buffer[i].points._length;
    char* zones = malloc(cap);
    size_t at = (size_t)snprintf(zones, cap, "%" PRIu32 ":", m->dirty_zones._length);
    for (uint32_t i = 0; i < m->dirty_zones._length; ++i) {
      const polygon_t* p = &m->dirty_zones._buffer[i];
      if (i) at += (size_t)snprintf(zones + at, cap - at, "|");
      for (uint32_t j = 0; j < p->points._length; ++j) {
        const point_t* q = &p->points._buffer[j];
        at += (size_t)snprintf(zones + at, cap - at, "%s%.9g,%.9g,%.9g", j ? ";" : "", q->x, q->y, q->z);
      }
    }
    char a[HEXBUF(m->result_source)], b[HEXBUF(m->picture_path)], c[HEXBUF(m->result)];
    hex_into(a, m->result_source);
    hex_into(b, m->picture_path);
    hex_into(c, m->result);
    line("SAMPLE dirty zones=%s result_source=%s picture_path=%s result=%s time_sec=%" PRId64, zones, a, b, c,
         m->time_sec);
    free(zones);
  } else {
    const kestrune_protocol_msg_dds__TaskAndMapId_* m = s;
    char a[HEXBUF(m->header.frame_id)], b[HEXBUF(m->task_id)], c[HEXBUF(m->map_id)], d[HEXBUF(m->sub_task_id)];
    hex_into(a, m->header.frame_id);
    hex_into(b, m->task_id);
    hex_into(c, m->map_id);
    hex_into(d, m->sub_task_id);
    line("SAMPLE task sec=%" PRId32 " nanosec=%" PRIu32 " frame_id=%s task_id=%s map_id=%s sub_task_id=%s",
         m->header.stamp.sec, m->header.stamp.nanosec, a, b, c, d);
  }
}

/* ---- waiting ---- */

/* Waits until `entity` has `status` set or `deadline` passes; returns false on timeout. */
static bool wait_status(dds_entity_t entity, uint32_t status, dds_time_t deadline) {
  dds_entity_t ws = dds_create_waitset(g_pp);
  /* Setting the mask replaces the entity's earlier status mask. The waitset lasts only for this
     call, and a result above 0 means the entity triggered. */
  dds_set_status_mask(entity, status);
  dds_waitset_attach(ws, entity, 0);
  dds_return_t rc = dds_waitset_wait_until(ws, NULL, 0, deadline);
  dds_delete(ws);
  return rc > 0;
}

static uint32_t writer_matched(dds_entity_t w) {
  dds_publication_matched_status_t st;
  dds_get_publication_matched_status(w, &st);
  /* `current_count` counts the readers matched now, not all readers ever matched. */
  return st.current_count;
}

static bool wait_writer_matched(dds_entity_t w, uint32_t n) {
  dds_time_t deadline = dds_time() + WAIT_CAP;
  /* The count is checked again after each wake, because one match event may raise the count by
     less than needed, or a reader may unmatch. */
  while (writer_matched(w) < n) {
    if (dds_time() >= deadline) return false;
    wait_status(w, DDS_PUBLICATION_MATCHED_STATUS, deadline);
  }
  return true;
}

static uint32_t reader_matched(dds_entity_t r) {
  dds_subscription_matched_status_t st;
  dds_get_subscription_matched_status(r, &st);
  return st.current_count;
}

/* ---- talk / listen ---- */

static int cmd_talk(const args_t* a) {
  /* talk needs TYPE and TOPIC; with fewer arguments it returns the usage code 2. */
  if (a->argc < 2) return 2;
  msg_kind k = kind_of(a->argv[0]);
  dds_qos_t* q = qos_from(opt(a, "--qos", NULL));
  dds_entity_t w = dds_create_writer(g_pp, topic(desc_of(k), a->argv[1]), q, NULL);
  if (w < 0) die("create writer", w);
  long count = opt_long(a, "--count", 1);
  if (!flag(a, "--no-wait")) {
    if (!wait_writer_matched(w, (uint32_t)opt_long(a, "--matched", 1))) {
      line("TIMEOUT matching");
      return 1;
    }
    line("MATCHED %" PRIu32, writer_matched(w));
  }
  /* One sample is built and written `count` times; only an internvl sample changes between writes,
     through its `time_sec`. */
  void* s = make_sample(k, a);
  int64_t base = strtoll(opt(a, "--time-sec", "0"), NULL, 10);
  for (long i = 0; i < count; ++i) {
    /* Numbered samples: time_sec counts up from --time-sec. */
    if (k == T_INTERNVL) ((kestrune_protocol_msg_dds__InternvlDetect_*)s)->time_sec = base + i;
    dds_return_t rc = dds_write(w, s);
    if (rc < 0) die("write", rc);
  }
  line("SENT %ld", count);
  if (!flag(a, "--no-wait")) {
    /* A return of 0 means every matched reliable reader acknowledged every sample written. */
    dds_return_t rc = dds_wait_for_acks(w, WAIT_CAP);
    line(rc == 0 ? "ACKED" : "TIMEOUT acks");
  }
  /* This loop never ends, so with --stay the process runs until it is killed. It rechecks the
     count at least once per second even when no match event arrives. */
  if (flag(a, "--stay")) {
    uint32_t last = writer_matched(w);
    line("MATCHED %" PRIu32, last);
    for (;;) {
      wait_status(w, DDS_PUBLICATION_MATCHED_STATUS, dds_time() + DDS_SECS(1));
      uint32_t n = writer_matched(w);
      if (n != last) line("MATCHED %" PRIu32, last = n);
    }
  }
  dds_sample_free(s, desc_of(k), DDS_FREE_ALL);
  return 0;
}

static int cmd_listen(const args_t* a) {
  if (a->argc < 2) return 2;
  msg_kind k = kind_of(a->argv[0]);
  dds_qos_t* q = qos_from(opt(a, "--qos", NULL));
  dds_entity_t r = dds_create_reader(g_pp, topic(desc_of(k), a->argv[1]), q, NULL);
  if (r < 0) die("create reader", r);
  /* A count of -1 means keep listening forever. */
  long count = opt_long(a, "--count", -1);
  line("READY");
  dds_entity_t ws = dds_create_waitset(g_pp);
  dds_set_status_mask(r, DDS_DATA_AVAILABLE_STATUS | DDS_SUBSCRIPTION_MATCHED_STATUS);
  dds_waitset_attach(ws, r, 0);
  uint32_t matched = 0;
  long seen = 0;
  while (count < 0 || seen < count) {
    /* The 1 s bound lets a change in the match count be printed even when no data arrives. */
    dds_waitset_wait(ws, NULL, 0, DDS_SECS(1));
    uint32_t status = 0;
    /* Taking the status clears the triggered flags, so the next wait blocks instead of returning
       at once. */
    dds_take_status(r, &status, DDS_SUBSCRIPTION_MATCHED_STATUS | DDS_DATA_AVAILABLE_STATUS);
    uint32_t m = reader_matched(r);
    if (m != matched) line("MATCHED %" PRIu32, matched = m);
    void* samples[16] = {0};
    dds_sample_info_t infos[16];
    dds_return_t n;
    while ((n = dds_take(r, samples, infos, 16, 16)) > 0) {
      for (int i = 0; i < n; ++i) {
        /* Entries without data, such as the notices that a writer disposed or unregistered an
           instance, are skipped and not counted. */
        if (!infos[i].valid_data) continue;
        print_sample(k, samples[i]);
        ++seen;
      }
      dds_return_loan(r, samples, n);
    }
  }
  return 0;
}

/* ---- Empty client ---- */

static char* user_data_value(const dds_qos_t* q, const char* key) {
  void* v = NULL;
  size_t sz = 0;
  if (!q || !dds_qget_userdata(q, &v, &sz) || !v) return NULL;
  char* text = calloc(1, sz + 1);
  memcpy(text, v, sz);
  dds_free(v);
  char* out = NULL;
  size_t kl = strlen(key);
  for (char* item = strtok(text, ";"); item; item = strtok(NULL, ";")) {
    if (strncmp(item, key, kl) == 0 && item[kl] == '=') {
      out = strdup(item + kl + 1);
      break;
    }
  }
  free(text);
  return out;
}

/* The "serviceid" of the endpoints matched by `entity` (a writer when
 * `writer`, else a reader); NULL when none or when they disagree. */
static char* matched_service_id(dds_entity_t entity, bool writer) {
  dds_instance_handle_t hs[8];
  /* Looks at no more than the first eight matched endpoints. */
  dds_return_t n = writer ? dds_get_matched_subscriptions(entity, hs, 8) : dds_get_matched_publications(entity, hs, 8);
  char* id = NULL;
  for (int i = 0; i < n && i < 8; ++i) {
    dds_builtintopic_endpoint_t* ep =
        writer ? dds_get_matched_subscription_data(entity, hs[i]) : dds_get_matched_publication_data(entity, hs[i]);
    if (!ep) continue;
    char* v = user_data_value(ep->qos, "serviceid");
    dds_builtintopic_free_endpoint(ep);
    /* Keeps the first serviceid found; any later value is freed without being compared to it. */
    if (v && !id)
      id = v;
    else
      free(v);
  }
  return id;
}

static int cmd_call(const args_t* a) {
  if (a->argc < 1) return 2;
  const char* svc = a->argv[0];
  long count = opt_long(a, "--count", 1);
  bool no_reply_reader = flag(a, "--no-reply-reader");
  /* The process id sits in the upper 32 bits XOR the clock, so that runs on the same host differ.
     This id goes into the endpoints' user data and into every request, and replies are matched
     against it. */
  uint64_t guid = ((uint64_t)getpid() << 32) ^ (uint64_t)now_ns();
  char ud[64];
  snprintf(ud, sizeof ud, "clientid=%016" PRIx64 ";", guid);
  dds_qos_t* q = qos_from(NULL);
  dds_qset_userdata(q, ud, strlen(ud));
  char rq[512], rr[512];
  /* The topic names are "rq" + SERVICE + "Request" and "rr" + SERVICE + "Reply", so "/add" gives
     "rq/addRequest". */
  snprintf(rq, sizeof rq, "rq%sRequest", svc);
  snprintf(rr, sizeof rr, "rr%sReply", svc);
  dds_entity_t w = dds_create_writer(g_pp, topic(&std_srvs_srv_dds__Empty_Request__desc, rq), q, NULL);
  if (w < 0) die("create request writer", w);
  dds_entity_t r = 0;
  if (!no_reply_reader) {
    r = dds_create_reader(g_pp, topic(&std_srvs_srv_dds__Empty_Response__desc, rr), q, NULL);
    if (r < 0) die("create reply reader", r);
  }
  /* Available once both of our endpoints matched the service's, which carry one serviceid. */
  dds_time_t deadline = dds_time() + WAIT_CAP;
  for (;;) {
    char* a_id = matched_service_id(w, true);
    /* Without a reply reader, the writer's id is compared with a copy of itself, so only the
       request side has to match. */
    char* b_id = no_reply_reader ? (a_id ? strdup(a_id) : NULL) : matched_service_id(r, false);
    bool ok = a_id && b_id && strcmp(a_id, b_id) == 0;
    free(a_id);
    free(b_id);
    if (ok) break;
    if (dds_time() >= deadline) {
      line("TIMEOUT available");
      return 1;
    }
    /* Polls every 5 ms; there is no status to wait on for a change in the serviceid. */
    dds_sleepfor(DDS_MSECS(5));
  }
  line("READY");
  dds_entity_t ws = 0;
  if (r) {
    ws = dds_create_waitset(g_pp);
    dds_set_status_mask(r, DDS_DATA_AVAILABLE_STATUS);
    dds_waitset_attach(ws, r, 0);
  }
  long answered = 0;
  for (long seq = 1; seq <= count; ++seq) {
    /* Sequence numbers start at 1 and rise by one for each request. */
    std_srvs_srv_dds__Empty_Request_ req = {guid, seq, 0};
    dds_return_t rc = dds_write(w, &req);
    if (rc < 0) die("write request", rc);
    if (no_reply_reader) {
      /* With no reply reader there is nothing to wait for but acknowledgment, and its result is
         not checked. */
      dds_wait_for_acks(w, WAIT_CAP);
      line("SENT %ld", seq);
      continue;
    }
    bool got = false;
    deadline = dds_time() + WAIT_CAP;
    /* Takes every reply that arrives and drops those meant for other clients or for other sequence
       numbers, until the one awaited arrives or the deadline passes. */
    while (!got && dds_time() < deadline) {
      dds_waitset_wait_until(ws, NULL, 0, deadline);
      void* samples[8] = {0};
      dds_sample_info_t infos[8];
      dds_return_t n;
      while ((n = dds_take(r, samples, infos, 8, 8)) > 0) {
        for (int i = 0; i < n; ++i) {
          const std_srvs_srv_dds__Empty_Response_* resp = samples[i];
          if (infos[i].valid_data && resp->guid == guid && resp->seq == seq) got = true;
        }
        dds_return_loan(r, samples, n);
      }
    }
    if (!got) {
      line("TIMEOUT %ld", seq);
      return 1;
    }
    ++answered;
    /* Per-reply lines are printed only for runs of 100 requests or fewer, which keeps long runs
       from flooding stdout. */
    if (count <= 100) line("REPLY %ld %016" PRIx64, seq, guid);
  }
  line("DONE %ld", no_reply_reader ? count : answered);
  return 0;
}

/* ---- graph observer ---- */

typedef rmw_dds_common_msg_dds__ParticipantEntitiesInfo_ pinfo_t;

typedef struct {
  /* The 16-byte key from the built-in publication or subscription topic, which `find_ep` matches
     against. */
  unsigned char guid[16];
  char* topic;
  char* type;
  char* user_data;
  bool reliable, transient_local, reader;
} endpoint_t;

typedef struct {
  char* ns;
  char* name;
  uint32_t nreaders, nwriters;
  /* Gids of 24 bytes from ros_discovery_info; `find_ep` compares only their first 16 bytes with
     endpoint keys. */
  unsigned char (*readers)[24];
  unsigned char (*writers)[24];
} node_t;

typedef struct {
  unsigned char guid[16];
  char* user_data;
  bool has_info; /* a ros_discovery_info sample arrived */
  uint32_t nnodes;
  node_t* nodes;
} participant_t;

static void free_nodes(participant_t* p) {
  for (uint32_t i = 0; i < p->nnodes; ++i) {
    free(p->nodes[i].ns);
    free(p->nodes[i].name);
    free(p->nodes[i].readers);
    free(p->nodes[i].writers);
  }
  free(p->nodes);
  p->nodes = NULL;
  p->nnodes = 0;
}

/* Allocates at least one entry so that `malloc` is never asked for zero bytes; each gid is copied
   as 24 raw bytes. */
static unsigned char (*copy_gids(const rmw_dds_common_msg_dds__Gid_* g, uint32_t n))[24] {
  unsigned char(*out)[24] = malloc(24 * (size_t)(n ? n : 1));
  for (uint32_t i = 0; i < n; ++i) memcpy(out[i], g[i].data, 24);
  return out;
}

/* Fixed tables: participants beyond 256 and endpoints beyond 1024 are ignored. */
#define MAXN 256
static endpoint_t g_eps[MAXN * 4];
static int g_neps;
static participant_t g_pps[MAXN];
static int g_npps;

static char* printable_user_data(const dds_qos_t* q) {
  void* v = NULL;
  size_t sz = 0;
  if (!q || !dds_qget_userdata(q, &v, &sz) || !v) return strdup("");
  /* Bytes from 0x21 to 0x7e are copied as they are and every other byte, space included, becomes
     "\xNN"; four bytes of output per input byte covers the worst case. "enclave=/;" prints
     unchanged. */
  char* out = malloc(4 * sz + 1);
  size_t at = 0;
  for (size_t i = 0; i < sz; ++i) {
    unsigned char c = ((unsigned char*)v)[i];
    if (c >= 0x21 && c < 0x7f)
      out[at++] = (char)c;
    else
      at += (size_t)sprintf(out + at, "\\x%02x", c);
  }
  out[at] = 0;
  dds_free(v);
  return out;
}

/* Compares only the 12-byte GUID prefix, so any GUID or gid that belongs to a participant's
   entities finds that participant. */
static participant_t* find_pp(const unsigned char* prefix) {
  for (int i = 0; i < g_npps; ++i)
    if (memcmp(g_pps[i].guid, prefix, 12) == 0) return &g_pps[i];
  return NULL;
}

static endpoint_t* find_ep(const unsigned char* guid) {
  for (int i = 0; i < g_neps; ++i)
    if (memcmp(g_eps[i].guid, guid, 16) == 0) return &g_eps[i];
  return NULL;
}

static void take_participants(dds_entity_t r, const unsigned char* self) {
  void* samples[16] = {0};
  dds_sample_info_t infos[16];
  dds_return_t n;
  while ((n = dds_take(r, samples, infos, 16, 16)) > 0) {
    for (int i = 0; i < n; ++i) {
      const dds_builtintopic_participant_t* p = samples[i];
      /* The observer's own participant is left out of the graph. */
      if (memcmp(p->key.v, self, 12) == 0) continue;
      participant_t* e = find_pp(p->key.v);
      bool alive = infos[i].instance_state == DDS_IST_ALIVE && infos[i].valid_data;
      if (alive && !e && g_npps < MAXN) {
        e = &g_pps[g_npps++];
        memcpy(e->guid, p->key.v, 16);
        e->user_data = printable_user_data(p->qos);
        e->has_info = false;
        e->nnodes = 0;
        e->nodes = NULL;
      } else if (!alive && e) {
        free(e->user_data);
        free_nodes(e);
        *e = g_pps[--g_npps];
      }
    }
    dds_return_loan(r, samples, n);
  }
}

static void take_endpoints(dds_entity_t r, bool reader) {
  void* samples[16] = {0};
  dds_sample_info_t infos[16];
  dds_return_t n;
  while ((n = dds_take(r, samples, infos, 16, 16)) > 0) {
    for (int i = 0; i < n; ++i) {
      const dds_builtintopic_endpoint_t* p = samples[i];
      endpoint_t* e = find_ep(p->key.v);
      bool alive = infos[i].instance_state == DDS_IST_ALIVE && infos[i].valid_data;
      if (alive && !e && g_neps < MAXN * 4) {
        e = &g_eps[g_neps++];
        memcpy(e->guid, p->key.v, 16);
        e->topic = strdup(p->topic_name);
        e->type = strdup(p->type_name);
        e->user_data = printable_user_data(p->qos);
        /* Reliability defaults to best effort and durability to volatile when the endpoint's QoS
           does not set them. */
        dds_reliability_kind_t rel = DDS_RELIABILITY_BEST_EFFORT;
        dds_duration_t blk;
        dds_durability_kind_t dur = DDS_DURABILITY_VOLATILE;
        dds_qget_reliability(p->qos, &rel, &blk);
        dds_qget_durability(p->qos, &dur);
        e->reliable = rel == DDS_RELIABILITY_RELIABLE;
        e->transient_local = dur == DDS_DURABILITY_TRANSIENT_LOCAL;
        e->reader = reader;
      } else if (!alive && e) {
        free(e->topic);
        free(e->type);
        free(e->user_data);
        *e = g_eps[--g_neps];
      }
    }
    dds_return_loan(r, samples, n);
  }
}

static void take_graph(dds_entity_t r) {
  void* samples[16] = {0};
  dds_sample_info_t infos[16];
  dds_return_t n;
  while ((n = dds_take(r, samples, infos, 16, 16)) > 0) {
    for (int i = 0; i < n; ++i) {
      if (!infos[i].valid_data) continue;
      const pinfo_t* p = samples[i];
      /* Discovery info is taken only for a participant that is already in the table; a sample for
         an unknown one is taken and lost. */
      participant_t* e = find_pp(p->gid.data);
      if (!e) continue;
      /* Each valid sample replaces that participant's whole node list. */
      free_nodes(e);
      e->has_info = true;
      e->nnodes = p->node_entities_info_seq._length;
      e->nodes = calloc(e->nnodes ? e->nnodes : 1, sizeof(node_t));
      for (uint32_t j = 0; j < e->nnodes; ++j) {
        const rmw_dds_common_msg_dds__NodeEntitiesInfo_* ni = &p->node_entities_info_seq._buffer[j];
        node_t* nd = &e->nodes[j];
        nd->ns = strdup(ni->node_namespace);
        nd->name = strdup(ni->node_name);
        nd->nreaders = ni->reader_gid_seq._length;
        nd->readers = copy_gids(ni->reader_gid_seq._buffer, nd->nreaders);
        nd->nwriters = ni->writer_gid_seq._length;
        nd->writers = copy_gids(ni->writer_gid_seq._buffer, nd->nwriters);
      }
    }
    dds_return_loan(r, samples, n);
  }
}

static void hex16(char* out, const unsigned char* g) {
  /* Writes 32 hex digits and a NUL, so `out` needs 33 bytes. */
  for (int i = 0; i < 16; ++i) sprintf(out + 2 * i, "%02x", g[i]);
}

static void print_endpoints(char** buf, size_t* len, size_t* cap, const char* node, unsigned char (*gids)[24],
                            uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    endpoint_t* e = find_ep(gids[i]);
    char g[33];
    hex16(g, gids[i]);
    char tmp[2048];
    int k;
    if (e) {
      k = snprintf(tmp, sizeof tmp,
                   "ENDPOINT node=%s kind=%s topic=%s type=%s reliability=%s durability=%s user_data=%s\n", node,
                   e->reader ? "reader" : "writer", e->topic, e->type, e->reliable ? "reliable" : "best_effort",
                   e->transient_local ? "transient_local" : "volatile", e->user_data);
    } else {
      /* An endpoint listed in the discovery info but not, or not yet, seen on the built-in topics
         is printed by its gid. */
      k = snprintf(tmp, sizeof tmp, "ENDPOINT node=%s gid=%s unknown\n", node, g);
    }
    /* Grows to twice (cap + k), which always leaves room for this line and its NUL. */
    if (*len + (size_t)k + 1 > *cap) {
      *cap = 2 * (*cap + (size_t)k);
      *buf = realloc(*buf, *cap);
    }
    memcpy(*buf + *len, tmp, (size_t)k + 1);
    *len += (size_t)k;
  }
}

static char* render(void) {
  size_t cap = 4096, len = 0;
  char* buf = malloc(cap);
  buf[0] = 0;
  for (int i = 0; i < g_npps; ++i) {
    const participant_t* p = &g_pps[i];
    char g[33];
    hex16(g, p->guid);
    char tmp[1024];
    int k = snprintf(tmp, sizeof tmp, "PARTICIPANT %s user_data=%s nodes=%" PRIu32 "\n", g, p->user_data, p->nnodes);
    if (len + (size_t)k + 1 > cap) buf = realloc(buf, cap = 2 * (cap + (size_t)k));
    memcpy(buf + len, tmp, (size_t)k + 1);
    len += (size_t)k;
    for (uint32_t j = 0; j < p->nnodes; ++j) {
      const node_t* ni = &p->nodes[j];
      char node[600];
      /* Joins namespace and name without doubling the slash: "/" with "talker" gives "/talker",
         and "/a" with "talker" gives "/a/talker". */
      snprintf(node, sizeof node, "%s%s%s", ni->ns, strcmp(ni->ns, "/") == 0 ? "" : "/", ni->name);
      k = snprintf(tmp, sizeof tmp, "NODE %s ns=%s name=%s\n", node, ni->ns, ni->name);
      if (len + (size_t)k + 1 > cap) buf = realloc(buf, cap = 2 * (cap + (size_t)k));
      memcpy(buf + len, tmp, (size_t)k + 1);
      len += (size_t)k;
      print_endpoints(&buf, &len, &cap, node, ni->readers, ni->nreaders);
      print_endpoints(&buf, &len, &cap, node, ni->writers, ni->nwriters);
    }
  }
  return buf;
}

static int cmd_nodes(void) {
  dds_guid_t self;
  dds_get_guid(g_pp, &self);
  /* Transient-local keep-all on this reader also delivers discovery info that was published before
     it joined. */
  dds_qos_t* q = qos_from("reliable,transient_local,keep_all");
  dds_entity_t graph = dds_create_reader(
      g_pp, topic(&rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc, "ros_discovery_info"), q, NULL);
  dds_entity_t pr = dds_create_reader(g_pp, DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, NULL, NULL);
  dds_entity_t wr = dds_create_reader(g_pp, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, NULL, NULL);
  dds_entity_t rr = dds_create_reader(g_pp, DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, NULL, NULL);
  if (graph < 0 || pr < 0 || wr < 0 || rr < 0) die("create graph readers", graph < 0 ? graph : pr);
  dds_entity_t ws = dds_create_waitset(g_pp);
  dds_entity_t readers[4] = {graph, pr, wr, rr};
  for (int i = 0; i < 4; ++i) {
    dds_set_status_mask(readers[i], DDS_DATA_AVAILABLE_STATUS);
    dds_waitset_attach(ws, readers[i], 0);
  }
  line("READY");
  /* Starts as "-", which `render` never returns, so the first snapshot is printed even when the
     graph is empty. */
  char* last = strdup("-");
  for (;;) {
    dds_waitset_wait(ws, NULL, 0, DDS_MSECS(200));
    /* Participants are taken first in each round, so discovery info that arrives in the same round
       already finds its participant. */
    take_participants(pr, self.v);
    take_endpoints(wr, false);
    take_endpoints(rr, true);
    take_graph(graph);
    char* now = render();
    if (strcmp(now, last) != 0) {
      printf("GRAPH BEGIN\n%sGRAPH END\n", now);
      fflush(stdout);
      free(last);
      last = now;
    } else {
      free(now);
    }
  }
  return 0;
}

/* ---- benchmarks ---- */

static dds_entity_t dirty_topic(const char* name) {
  return topic(&kestrune_protocol_msg_dds__DirtyRecognition__desc, name);
}

static void fill_dirty_76(dirty_t* m) {
  /* The 76-byte sample: [[(1,2,0),(3.5,-1,0)]], "ab", "/p.jpg", "dirty". */
  fill_dirty_zones(m, "1,2,0;3.5,-1,0");
  m->result_source = dds_string_dup("ab");
  m->picture_path = dds_string_dup("/p.jpg");
  m->result = dds_string_dup("dirty");
}

static int cmp_i64(const void* a, const void* b) {
  int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
  /* Returns -1, 0 or 1 by comparison, since subtracting two int64 values could overflow an int. */
  return x < y ? -1 : x > y;
}

/* Every valid sample read from the input topic is written unchanged to the output topic, with the
   default QoS on both. */
static int cmd_echo(const args_t* a) {
  if (a->argc < 2) return 2;
  dds_qos_t* q = qos_from(NULL);
  dds_entity_t r = dds_create_reader(g_pp, dirty_topic(a->argv[0]), q, NULL);
  dds_entity_t w = dds_create_writer(g_pp, dirty_topic(a->argv[1]), q, NULL);
  dds_entity_t ws = dds_create_waitset(g_pp);
  dds_set_status_mask(r, DDS_DATA_AVAILABLE_STATUS);
  dds_waitset_attach(ws, r, 0);
  line("READY");
  for (;;) {
    dds_waitset_wait(ws, NULL, 0, DDS_SECS(1));
    void* samples[16] = {0};
    dds_sample_info_t infos[16];
    dds_return_t n;
    while ((n = dds_take(r, samples, infos, 16, 16)) > 0) {
      for (int i = 0; i < n; ++i)
        if (infos[i].valid_data) dds_write(w, samples[i]);
      dds_return_loan(r, samples, n);
    }
  }
  return 0;
}

static int cmd_ping(const args_t* a) {
  if (a->argc < 2) return 2;
  /* The warm-up runs count/20 + 10 round trips that are not recorded: 1000 gives 60, numbered -60
     to -1. */
  long count = opt_long(a, "--count", 1000), points = opt_long(a, "--points", 0), warmup = count / 20 + 10;
  dds_qos_t* q = qos_from(NULL);
  dds_entity_t w = dds_create_writer(g_pp, dirty_topic(a->argv[0]), q, NULL);
  dds_entity_t r = dds_create_reader(g_pp, dirty_topic(a->argv[1]), q, NULL);
  dds_entity_t ws = dds_create_waitset(g_pp);
  dds_set_status_mask(r, DDS_DATA_AVAILABLE_STATUS);
  dds_waitset_attach(ws, r, 0);
  if (!wait_writer_matched(w, 1)) {
    line("TIMEOUT matching");
    return 1;
  }
  /* Waits for the echo's writer to match the reply reader, but continues even if the cap passes. */
  dds_time_t deadline = dds_time() + WAIT_CAP;
  while (reader_matched(r) < 1 && dds_time() < deadline) dds_sleepfor(DDS_MSECS(5));
  dirty_t m = {0};
  if (points > 0) {
    fill_dirty_points(&m, points);
    m.result_source = dds_string_dup("ab");
    m.picture_path = dds_string_dup("/p.jpg");
    m.result = dds_string_dup("dirty");
  } else {
    fill_dirty_76(&m);
  }
  int64_t* rtt = malloc(sizeof(int64_t) * (size_t)count);
  for (long i = -warmup; i < count; ++i) {
    /* `time_sec` carries the round-trip number, so a late echo of an earlier round is taken and
       ignored. */
    m.time_sec = i;
    int64_t t0 = now_ns();
    dds_write(w, &m);
    bool got = false;
    while (!got) {
      /* Warm-up rounds wait 1 s and then send again; a measured round fails after 5 s. */
      if (dds_waitset_wait(ws, NULL, 0, DDS_SECS(i < 0 ? 1 : 5)) <= 0) {
        /* A new echo may drop what it gets before it is in step: warm-up retries. */
        if (i < 0) {
          dds_write(w, &m);
          continue;
        }
        line("TIMEOUT %ld", i);
        return 1;
      }
      void* samples[4] = {0};
      dds_sample_info_t infos[4];
      dds_return_t n = dds_take(r, samples, infos, 4, 4);
      for (int j = 0; j < n; ++j)
        if (infos[j].valid_data && ((dirty_t*)samples[j])->time_sec == i) got = true;
      if (n > 0) dds_return_loan(r, samples, n);
    }
    if (i >= 0) rtt[i] = now_ns() - t0;
  }
  qsort(rtt, (size_t)count, sizeof(int64_t), cmp_i64);
  /* Percentiles are read from the sorted array: with count 1000, the indices are 500, 900 and 990. */
  line("RTT count=%ld median_us=%.1f p90_us=%.1f p99_us=%.1f", count, rtt[count / 2] / 1e3, rtt[count * 9 / 10] / 1e3,
       rtt[count * 99 / 100] / 1e3);
  return 0;
}

static int cmd_flood(const args_t* a) {
  if (a->argc < 1) return 2;
  long count = opt_long(a, "--count", 1000), points = opt_long(a, "--points", 0);
  /* Reliable keep-all, so no sample is dropped and a full history makes a write block. */
  dds_qos_t* q = qos_from("reliable,keep_all");
  dds_entity_t w = dds_create_writer(g_pp, dirty_topic(a->argv[0]), q, NULL);
  if (!wait_writer_matched(w, 1)) {
    line("TIMEOUT matching");
    return 1;
  }
  dirty_t m = {0};
  if (points > 0)
    fill_dirty_points(&m, points);
  else
    fill_dirty_76(&m);
  /* The --points path sets no strings, so they are filled here; `fill_dirty_76` already sets them. */
  if (!m.result) {
    m.result_source = dds_string_dup("ab");
    m.picture_path = dds_string_dup("/p.jpg");
    m.result = dds_string_dup("dirty");
  }
  const bool numbered = flag(a, "--number-paths");
  const long interval_ms = opt_long(a, "--interval-ms", 0);
  for (long i = 0; i < count; ++i) {
    if (i > 0 && interval_ms > 0) dds_sleepfor(DDS_MSECS(interval_ms));
    m.time_sec = i;
    if (numbered) {
      char path[32];
      snprintf(path, sizeof path, "/p%ld.jpg", i);
      dds_string_free(m.picture_path);
      m.picture_path = dds_string_dup(path);
    }
    dds_return_t rc;
    /* A write that times out while waiting for history space is tried again until it is accepted. */
    while ((rc = dds_write(w, &m)) == DDS_RETCODE_TIMEOUT) {
    }
    if (rc < 0) die("write", rc);
  }
  /* Waits up to 60 s for acknowledgment; the result is not checked. */
  dds_wait_for_acks(w, DDS_SECS(60));
  line("FLOOD sent=%ld", count);
  return 0;
}

static int cmd_sink(const args_t* a) {
  if (a->argc < 1) return 2;
  long count = opt_long(a, "--count", 1000);
  dds_qos_t* q = qos_from("reliable,keep_all");
  dds_entity_t r = dds_create_reader(g_pp, dirty_topic(a->argv[0]), q, NULL);
  dds_entity_t ws = dds_create_waitset(g_pp);
  dds_set_status_mask(r, DDS_DATA_AVAILABLE_STATUS);
  dds_waitset_attach(ws, r, 0);
  line("READY");
  long got = 0;
  int64_t first = 0, last = 0;
  while (got < count) {
    /* The first sample may take up to 30 s to arrive; after that, 3 s without data ends the run. */
    if (dds_waitset_wait(ws, NULL, 0, DDS_SECS(got ? 3 : 30)) <= 0) break;
    void* samples[64] = {0};
    dds_sample_info_t infos[64];
    dds_return_t n;
    while ((n = dds_take(r, samples, infos, 64, 64)) > 0) {
      for (int j = 0; j < n; ++j)
        if (infos[j].valid_data) {
          /* The clock starts at the first sample and the rate counts the intervals after it: 1001
             samples over 2 s gives 500 per second. */
          if (!got++) first = now_ns();
        }
      dds_return_loan(r, samples, n);
      last = now_ns();
    }
  }
  double secs = (double)(last - first) / 1e9;
  line("SINK received=%ld seconds=%.3f rate=%.0f", got, secs, secs > 0 ? (double)(got - 1) / secs : 0.0);
  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  int i = 1;
  dds_domainid_t domain = 0;
  /* ROS_DOMAIN_ID sets the domain, and --domain overrides it, but only when it is the very first
     argument. */
  if (getenv("ROS_DOMAIN_ID")) domain = (dds_domainid_t)atoi(getenv("ROS_DOMAIN_ID"));
  if (i + 1 < argc && strcmp(argv[i], "--domain") == 0) {
    domain = (dds_domainid_t)atoi(argv[i + 1]);
    i += 2;
  }
  if (i >= argc) {
    fprintf(stderr, "usage: cyclone_peer [--domain N] talk|listen|call|nodes|echo|ping|flood|sink ...\n");
    return 2;
  }
  const char* cmd = argv[i++];
  args_t a = {argc - i, argv + i};
  dds_qos_t* pq = dds_create_qos();
  /* Ten bytes, exactly the length of "enclave=/;", with no NUL. */
  dds_qset_userdata(pq, "enclave=/;", 10);
  g_pp = dds_create_participant(domain, pq, NULL);
  if (g_pp < 0) die("create participant", g_pp);
  int rc = 2;
  if (strcmp(cmd, "talk") == 0)
    rc = cmd_talk(&a);
  else if (strcmp(cmd, "listen") == 0)
    rc = cmd_listen(&a);
  else if (strcmp(cmd, "call") == 0)
    rc = cmd_call(&a);
  else if (strcmp(cmd, "nodes") == 0)
    rc = cmd_nodes();
  else if (strcmp(cmd, "echo") == 0)
    rc = cmd_echo(&a);
  else if (strcmp(cmd, "ping") == 0)
    rc = cmd_ping(&a);
  else if (strcmp(cmd, "flood") == 0)
    rc = cmd_flood(&a);
  else if (strcmp(cmd, "sink") == 0)
    rc = cmd_sink(&a);
  else
    fprintf(stderr, "cyclone_peer: unknown command %s\n", cmd);
  /* Deleting the participant deletes every entity created under it. */
  dds_delete(g_pp);
  return rc;
}
