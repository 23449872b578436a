/* loadgen.c - load generator for the command-port protocol.
 * K client threads each repeat: connect, send one request, read the whole
 * reply (by the header's body length), close; with --op connect-only:
 * connect, half-close, wait for the server's close, close. The run stops
 * after --seconds or --requests, whichever comes first. Prints throughput,
 * latency of the successful requests (socket() to close()) and every failure
 * by kind, then one line "RESULT op=... rps=... p50_us=... p99_us=... failures=..."
 * and, when any reply came, one line "REPLY max_body=..." with the largest reply
 * body in bytes (what a reference server must send to match the load). */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* Three little-endian 32-bit words: the value 1, the body length and opt.code, written in that
   order by build_request and checked in that order by exchange. */
#define HEADER_LEN 12
/* The largest request, set-status with a 47-character e-mail, takes 12 + 4 + 4 + 51 + 4 + 13 + 11
   = 99 bytes, well inside this stack buffer. */
#define MAX_REQUEST 512
/* A reply header that claims a longer body counts as a bad header and is never allocated. */
#define MAX_REPLY (64u << 20)
/* Also bounds the latency table, which holds one 8-byte slot per request number. */
#define MAX_REQUESTS 50000000L
#define MAX_THREADS 1024

/* The enum values index OPS, so its rows must stay in this order. */
enum { OP_CONNECT_ONLY, OP_CONNECTION_TEST, OP_SET_STATUS, OP_GET_CHANGES, OP_COUNT };
static const struct {
    const char* name;
    int32_t command;
    /* Each value covers the body words exchange reads: the echoed code and the result need 8
       bytes; connect-only reads no body. */
    uint32_t min_reply; /* smallest reply body the command's layout allows */
} OPS[OP_COUNT] = {
    {"connect-only", 0, 0},
    {"connection-test", 2, 8},
    {"set-status", 8, 12},
    {"get-changes", 4, 24},
};

/* These kinds index FAILURE_NAMES, first_cause and each worker's failures, so all three stay in
   step. */
enum { F_CONNECT, F_SEND, F_SHORT, F_HEADER, F_ECHO, F_KINDS };
static const char* FAILURE_NAMES[F_KINDS] = {"connect", "send", "short reply", "bad header",
                                             "wrong echo"};

/* Defaults in field order; users sets the wrap-around of request numbers onto e-mails. */
static struct {
    const char* host;
    int port;
    uint32_t code;
    int op;
    long users, requests;
    int concurrency, timeout_ms;
    double seconds;
} opt = {"127.0.0.1", 23079, 0x50524553u, OP_CONNECTION_TEST, 100, 1000000, 1, 5000, 5.0};

/* A thread's reply buffer, grown by realloc when a longer body arrives and reused for later
   requests. */
struct buffer {
    uint8_t* data;
    size_t cap;
};

/* Per-thread counts, written only by their own thread and summed by report after every thread has
   joined. */
struct worker {
    pthread_t thread;
    long completed, nonzero_results, failures[F_KINDS];
};

static struct sockaddr_in server;
/* Hands out request numbers, each exactly once; threads that find it past opt.requests still
   increment it, so report clamps it. */
static atomic_long next_request;
/* First cause seen per failure kind: an errno value, or one of these. */
enum {
    /* Causes are zero or negative so they never clash with errno values, which are positive; zero
       means nothing recorded yet. */
    CAUSE_NONE = 0,
    CAUSE_CLOSED = -1,
    CAUSE_TOO_SHORT = -2,
    CAUSE_MISMATCH = -3,
    CAUSE_DATA = -4
};
static atomic_int first_cause[F_KINDS];
/* Written by main before any thread starts; the threads only read it. */
static uint64_t deadline_ns;
/* Slot n is written only by the thread that drew number n, so the slots need no lock. */
static uint64_t* latency_ns;        /* by request number; 0 = failed or never run */
static atomic_ulong max_reply_body; /* largest reply body length seen */

static uint64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* Least significant byte first: 258 becomes 02 01 00 00. */
static void put_int(uint8_t* buf, size_t* len, uint32_t v) {
    for (int i = 0; i < 4; i++)
        buf[(*len)++] = (uint8_t)(v >> (8 * i));
}

/* A 32-bit length, then the bytes without a terminator. */
static void put_str(uint8_t* buf, size_t* len, const char* s) {
    size_t n = strlen(s);
    put_int(buf, len, (uint32_t)n);
    memcpy(buf + *len, s, n);
    *len += n;
}

/* p[3] is widened before the shift so that a top byte of 128 or more does not shift into the sign
   bit of an int. */
static uint32_t get_int(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Header and body of request number n in one buffer; returns the length. */
static size_t build_request(uint8_t* buf, long n) {
    char email[48];
    /* The body is written after the header's space; the header is filled in once the body length
       is known. */
    size_t len = HEADER_LEN, head = 0;

    /* Request n goes to user n mod users: with 100 users, request 250 names user50. */
    snprintf(email, sizeof email, "user%ld@example.test", n % opt.users);
    put_int(buf, &len, (uint32_t)OPS[opt.op].command);
    put_int(buf, &len, 0); /* reserved */
    if (opt.op == OP_CONNECTION_TEST) {
        put_str(buf, &len, email);
    } else if (opt.op == OP_SET_STATUS) {
        put_str(buf, &len, email);
        /* With 100 users, requests 0 to 99 send 1 and requests 100 to 199 send 0. */
        put_int(buf, &len, (n / opt.users) % 2 == 0); /* each pass over the users flips in/out */
        put_str(buf, &len, "benchmark");
        put_str(buf, &len, "loadgen");
    } else if (opt.op == OP_GET_CHANGES) {
        put_int(buf, &len, 0); /* since 0 and load time 0: the whole board */
        put_int(buf, &len, 0);
    }
    /* head starts at 0, so the header words overwrite the first 12 bytes that were skipped above. */
    put_int(buf, &head, 1);
    put_int(buf, &head, (uint32_t)(len - HEADER_LEN));
    put_int(buf, &head, opt.code);
    return len;
}

/* Only the first cause of each kind is kept: the exchange succeeds only while the slot still holds
   CAUSE_NONE. Returning the kind lets callers write return fail(...). */
static int fail(int kind, int cause) {
    int none = CAUSE_NONE;
    atomic_compare_exchange_strong(&first_cause[kind], &none, cause);
    return kind;
}

static const char* cause_text(int cause) {
    switch (cause) {
        case CAUSE_CLOSED:
            return "closed by server";
        case CAUSE_TOO_SHORT:
            return "body shorter than the command's reply";
        case CAUSE_MISMATCH:
            return "value differs from the expected one";
        case CAUSE_DATA:
            return "data where the close was expected";
    }
    /* A socket time-out shows up as one of these errno values. */
    if (cause == EAGAIN || cause == EWOULDBLOCK || cause == EINPROGRESS)
        return "timed out";
    return strerror(cause);
}

/* Each call is bounded by the socket time-out and moves at least one byte. */
static int recv_all(int fd, uint8_t* p, size_t n) {
    /* Returns 0 when all n bytes came, CAUSE_CLOSED on the server's orderly close, else the errno. */
    while (n > 0) {
        ssize_t k = recv(fd, p, n, 0);
        if (k <= 0)
            return k == 0 ? CAUSE_CLOSED : errno;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

static int send_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        /* MSG_NOSIGNAL turns a send to a closed peer into an EPIPE failure instead of a SIGPIPE
           that would end the process. */
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return k == 0 ? CAUSE_CLOSED : errno;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

/* Sends the request and reads and checks the reply; -1 = success, else a failure kind. */
static int exchange(int fd, const uint8_t* req, size_t req_len, struct buffer* reply,
                    int* nonzero) {
    uint8_t header[HEADER_LEN];
    int err;

    if ((err = send_all(fd, req, req_len)) != 0)
        return fail(F_SEND, err);
    if ((err = recv_all(fd, header, HEADER_LEN)) != 0)
        return fail(F_SHORT, err);
    /* The body length; the header's first and third words must be 1 and opt.code. */
    uint32_t len = get_int(header + 4);
    if (get_int(header) != 1 || get_int(header + 8) != opt.code || len > MAX_REPLY)
        return fail(F_HEADER, CAUSE_MISMATCH);
    /* A body too short for the fields read below is a short reply, so the reads never pass the
       body's end. */
    if (len < OPS[opt.op].min_reply)
        return fail(F_SHORT, CAUSE_TOO_SHORT);
    if (len > reply->cap) {
        uint8_t* grown = realloc(reply->data, len);
        if (!grown) {
            perror("loadgen: realloc");
            exit(1);
        }
        reply->data = grown;
        reply->cap = len;
    }
    if ((err = recv_all(fd, reply->data, len)) != 0)
        return fail(F_SHORT, err);
    /* Raises the shared maximum: a failed weak exchange reloads seen, and the loop ends once len
       is no longer larger. */
    for (unsigned long seen = atomic_load(&max_reply_body); len > seen;)
        if (atomic_compare_exchange_weak(&max_reply_body, &seen, len))
            break;
    /* The body's first word must echo the command code that was sent. */
    if ((int32_t)get_int(reply->data) != OPS[opt.op].command)
        return fail(F_ECHO, CAUSE_MISMATCH);
    *nonzero = opt.op != OP_GET_CHANGES && get_int(reply->data + 4) != 0;
    return -1;
}

/* connect-only: half-close, then wait until the server has accepted the
 * connection and closed its side, so that each client has one connection in
 * flight and the rate is that of whole connections. */
static int await_server_close(int fd) {
    uint8_t byte;
    if (shutdown(fd, SHUT_WR) < 0)
        return fail(F_SEND, errno);
    /* A zero-byte read is the server's close and thus success; any byte arriving counts as
       CAUSE_DATA. */
    ssize_t k = recv(fd, &byte, 1, 0);
    return k == 0 ? -1 : fail(F_SHORT, k < 0 ? errno : CAUSE_DATA);
}

/* One connect/send/receive/close cycle; -1 = success, else a failure kind. */
static int run_request(const uint8_t* req, size_t req_len, struct buffer* reply, int* nonzero) {
    /* A time-out of 1500 ms becomes 1 s and 500000 µs. */
    struct timeval tv = {opt.timeout_ms / 1000, (opt.timeout_ms % 1000) * 1000};
    int result = -1, fd = socket(AF_INET, SOCK_STREAM, 0);

    if (fd < 0)
        return fail(F_CONNECT, errno);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv); /* also bounds connect */
    if (connect(fd, (struct sockaddr*)&server, sizeof server) < 0)
        result = fail(F_CONNECT, errno);
    else if (opt.op == OP_CONNECT_ONLY)
        result = await_server_close(fd);
    else
        result = exchange(fd, req, req_len, reply, nonzero);
    /* Closed on every path once the socket exists, so no descriptor outlives its request. */
    close(fd);
    return result;
}

static void* worker_main(void* arg) {
    struct worker* w = arg;
    struct buffer reply = {NULL, 0};
    uint8_t req[MAX_REQUEST];

    /* The deadline is checked only between requests, so a request under way finishes and elapsed
       may pass --seconds. */
    while (now_ns() < deadline_ns) {
        long n = atomic_fetch_add(&next_request, 1);
        if (n >= opt.requests)
            break;
        size_t req_len = build_request(req, n);
        int nonzero = 0;
        /* Timing starts before socket() and ends after close(), matching the latency the header
           describes. */
        uint64_t start = now_ns();
        int kind = run_request(req, req_len, &reply, &nonzero);
        uint64_t took = now_ns() - start;
        /* A kind of 0 or more is a failure; -1 is success. */
        if (kind >= 0) {
            w->failures[kind]++;
            continue;
        }
        /* At least 1 ns, so a success never reads as the 0 that marks a failed or unused slot. */
        latency_ns[n] = took > 0 ? took : 1;
        w->completed++;
        w->nonzero_results += nonzero;
    }
    free(reply.data);
    return NULL;
}

/* Comparison instead of subtraction, since the difference of two uint64_t values would not fit an
   int. */
static int compare_u64(const void* a, const void* b) {
    uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
    return (x > y) - (x < y);
}

/* Nearest-rank percentile (in thousandths) of sorted values, in microseconds. */
static double percentile_us(const uint64_t* sorted, long n, long per_mille) {
    /* Nearest rank is ceil(n * per_mille / 1000): with 200 values the p99 rank is 198, read from
       sorted[197]; per_mille 1000 gives the largest value. */
    long rank = (n * per_mille + 999) / 1000;
    return n == 0 ? 0.0 : (double)sorted[(rank < 1 ? 1 : rank) - 1] / 1000.0;
}

/* Prints the summary; returns the number of failures. */
static long report(const struct worker* workers, double elapsed) {
    long completed = 0, nonzero = 0, failures = 0, by_kind[F_KINDS] = {0}, n = 0;
    /* Numbers beyond opt.requests were drawn but never run. */
    long issued = atomic_load(&next_request), ran = issued < opt.requests ? issued : opt.requests;

    for (int t = 0; t < opt.concurrency; t++) {
        completed += workers[t].completed;
        nonzero += workers[t].nonzero_results;
        for (int k = 0; k < F_KINDS; k++)
            by_kind[k] += workers[t].failures[k];
    }
    /* Moves the successful latencies to the front of the table in place; n ends as their count. */
    for (long i = 0; i < ran; i++)
        if (latency_ns[i])
            latency_ns[n++] = latency_ns[i];
    qsort(latency_ns, (size_t)n, sizeof *latency_ns, compare_u64);
    /* Only completed requests count toward the rate; failures do not. */
    double rps = elapsed > 0 ? (double)completed / elapsed : 0.0;
    double p50 = percentile_us(latency_ns, n, 500), p99 = percentile_us(latency_ns, n, 990);
    double max = percentile_us(latency_ns, n, 1000);

    printf("op %s, target %s:%d, concurrency %d, users %ld, limits %.1f s / %ld requests\n",
           OPS[opt.op].name, opt.host, opt.port, opt.concurrency, opt.users, opt.seconds,
           opt.requests);
    for (int k = 0; k < F_KINDS; k++)
        failures += by_kind[k];
    printf("requests completed   %ld\n", completed);
    printf("failures             %ld\n", failures);
    for (int k = 0; k < F_KINDS; k++) {
        if (by_kind[k] == 0)
            continue;
        printf("  %-18s %ld (first: %s)\n", FAILURE_NAMES[k], by_kind[k],
               cause_text(atomic_load(&first_cause[k])));
    }
    if (opt.op != OP_CONNECT_ONLY && opt.op != OP_GET_CHANGES)
        printf("non-zero result code %ld (answered, counted as completed)\n", nonzero);
    printf("elapsed              %.3f s\n", elapsed);
    printf("requests per second  %.1f\n", rps);
    printf("latency us           p50 %.1f  p99 %.1f  max %.1f\n", p50, p99, max);
    printf("RESULT op=%s rps=%.1f p50_us=%.1f p99_us=%.1f failures=%ld\n", OPS[opt.op].name, rps,
           p50, p99, failures);
    /* No REPLY line when no reply body arrived, as with connect-only. */
    if (atomic_load(&max_reply_body) > 0)
        printf("REPLY max_body=%lu\n", atomic_load(&max_reply_body));
    return failures;
}

/* Rejects empty input, trailing characters, overflow (errno) and values outside lo to hi; base 0
   accepts a 0x prefix. */
static long parse_number(const char* name, const char* s, int base, long lo, long hi) {
    char* end;
    errno = 0;
    long v = strtol(s, &end, base);
    if (errno || end == s || *end || v < lo || v > hi) {
        fprintf(stderr, "loadgen: bad value for %s: %s\n", name, s);
        exit(2);
    }
    return v;
}

static int parse_op(const char* s) {
    for (int i = 0; i < OP_COUNT; i++)
        if (!strcmp(s, OPS[i].name))
            return i;
    fprintf(stderr, "loadgen: unknown --op %s\n", s);
    exit(2);
}

static void parse_options(int argc, char** argv) {
    /* Options come in name/value pairs; a name without a value leads to the usage text. */
    for (int i = 1; i < argc; i += 2) {
        const char *name = argv[i], *value = i + 1 < argc ? argv[i + 1] : NULL;
        if (!value)
            goto usage;
        if (!strcmp(name, "--host"))
            opt.host = value;
        else if (!strcmp(name, "--port"))
            opt.port = (int)parse_number(name, value, 10, 1, 65535);
        else if (!strcmp(name, "--code"))
            opt.code = (uint32_t)parse_number(name, value, 0, 0, 0xFFFFFFFFL);
        else if (!strcmp(name, "--op"))
            opt.op = parse_op(value);
        else if (!strcmp(name, "--users"))
            opt.users = parse_number(name, value, 10, 1, 1000000000L);
        else if (!strcmp(name, "--requests"))
            opt.requests = parse_number(name, value, 10, 1, MAX_REQUESTS);
        else if (!strcmp(name, "--concurrency"))
            opt.concurrency = (int)parse_number(name, value, 10, 1, MAX_THREADS);
        else if (!strcmp(name, "--seconds"))
            opt.seconds = (double)parse_number(name, value, 10, 1, 3600);
        else if (!strcmp(name, "--timeout-ms"))
            opt.timeout_ms = (int)parse_number(name, value, 10, 1, 60000);
        else
            goto usage;
    }
    server.sin_family = AF_INET;
    server.sin_port = htons((uint16_t)opt.port);
    if (inet_pton(AF_INET, opt.host, &server.sin_addr) != 1 ||
        (ntohl(server.sin_addr.s_addr) >> 24) != 127) {
        fprintf(stderr, "loadgen: --host must be a loopback IPv4 address (127.x.x.x)\n");
        exit(2);
    }
    return;
usage:
    fprintf(stderr,
            "usage: loadgen [--host 127.0.0.1] [--port 23079] [--code 0x50524553]\n"
            "  [--op connect-only|connection-test|set-status|get-changes] [--users 100]\n"
            "  [--requests 1000000] [--concurrency 1] [--seconds 5] [--timeout-ms 5000]\n");
    exit(2);
}

int main(int argc, char** argv) {
    parse_options(argc, argv);
    /* calloc zeroes every slot, so requests that never run read as 0 in report. */
    latency_ns = calloc((size_t)opt.requests, sizeof *latency_ns);
    struct worker* workers = calloc((size_t)opt.concurrency, sizeof *workers);
    if (!latency_ns || !workers) {
        perror("loadgen: calloc");
        return 1;
    }

    uint64_t start = now_ns();
    deadline_ns = start + (uint64_t)(opt.seconds * 1e9);
    for (int t = 0; t < opt.concurrency; t++)
        if (pthread_create(&workers[t].thread, NULL, worker_main, &workers[t]) != 0) {
            fprintf(stderr, "loadgen: cannot start thread %d\n", t);
            return 1;
        }
    for (int t = 0; t < opt.concurrency; t++)
        pthread_join(workers[t].thread, NULL);
    /* Elapsed time is taken after every join, so it includes each thread's last request. */
    long failures = report(workers, (double)(now_ns() - start) / 1e9);

    free(latency_ns);
    free(workers);
    /* Exit status 1 when any request failed, 0 otherwise. */
    return failures > 0;
}
