/* refserver.c - reference server for the command-port protocol.
 * One thread accepts one connection at a time on 127.0.0.1, reads the 12-byte
 * header and the body, sends a fixed reply (echoed command code, 0, server
 * time) and closes. No table work, no logging: the physical limit of a serial
 * accept-one-reply server on this machine. With --reply-size N, a Get Changes
 * request (code 4) is answered with a body of N bytes instead, so that a server
 * that sends a board of that size can be compared with the cost of the transfer
 * alone. Runs for --seconds or --max-connections, whichever ends first, then
 * prints its counts. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define HEADER_LEN 12
#define MAX_BODY (1u << 20)
#define TIMEOUT_S 1 /* bounds every accept, receive and send */
#define CMD_GET_CHANGES 4
#define MIN_CHANGES_REPLY 24 /* code, result, two counts, server time, last load */
#define MAX_REPLY_SIZE (64u << 20)

enum outcome { REPLIED, REFUSED, EMPTY, INCOMPLETE };

static struct {
    int port;
    uint32_t code;
    double seconds;
    long max_connections;
    long reply_size; /* 0: every command gets the fixed 12-byte body */
} opt = {23079, 0x50524553u, 600.0, 100000000L, 0};

/* The Get Changes reply of --reply-size: header and body, built once. */
static uint8_t* changes_reply;
static size_t changes_reply_len;

static struct { long accepted, replied, refused, empty, incomplete, accept_errors; } stats;

static volatile sig_atomic_t stop_requested;

static void on_signal(int sig) {
    (void)sig;
    stop_requested = 1;
}

static uint64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void put_int(uint8_t* buf, size_t* len, uint32_t v) {
    for (int i = 0; i < 4; i++)
        buf[(*len)++] = (uint8_t)(v >> (8 * i));
}

static uint32_t get_int(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Receives up to n bytes; returns how many came before the end, an error or
 * the time-out. Each call is bounded by the time-out and moves at least one byte. */
static size_t recv_full(int fd, uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t k = recv(fd, p + got, n - got, 0);
        if (k <= 0)
            break;
        got += (size_t)k;
    }
    return got;
}

static int send_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

/* Reads one request from the connection and answers it. */
static enum outcome serve_connection(int fd) {
    static uint8_t body[MAX_BODY];
    uint8_t header[HEADER_LEN], reply[HEADER_LEN + 12];
    size_t n = 0;

    size_t got = recv_full(fd, header, HEADER_LEN);
    if (got < HEADER_LEN)
        return got == 0 ? EMPTY : INCOMPLETE;
    uint32_t len = get_int(header + 4);
    if (get_int(header + 8) != opt.code || get_int(header) != 1 || len == 0 || len > MAX_BODY)
        return REFUSED;
    memset(body, 0, 4); /* a body of 1 to 3 bytes gives a code with high bytes 0 */
    if (recv_full(fd, body, len) < len)
        return INCOMPLETE;
    if (changes_reply && get_int(body) == CMD_GET_CHANGES)
        return send_all(fd, changes_reply, changes_reply_len) < 0 ? INCOMPLETE : REPLIED;

    put_int(reply, &n, 1);
    put_int(reply, &n, 12);
    put_int(reply, &n, opt.code);
    put_int(reply, &n, get_int(body));
    put_int(reply, &n, 0);
    put_int(reply, &n, (uint32_t)time(NULL));
    return send_all(fd, reply, n) < 0 ? INCOMPLETE : REPLIED;
}

/* The Get Changes reply: header, then code 4, result 0, no users, no departments,
 * server time and last load 0, then zero bytes up to --reply-size. Built once:
 * the reference pays for the transfer of the bytes, not for making them. */
static void build_changes_reply(void) {
    size_t n = 0;
    changes_reply_len = HEADER_LEN + (size_t)opt.reply_size;
    changes_reply = calloc(1, changes_reply_len);
    if (!changes_reply) {
        perror("refserver: calloc");
        exit(1);
    }
    put_int(changes_reply, &n, 1);
    put_int(changes_reply, &n, (uint32_t)opt.reply_size);
    put_int(changes_reply, &n, opt.code);
    put_int(changes_reply, &n, CMD_GET_CHANGES);
}

/* The time-outs are set once on the listening socket: accept() honours
 * SO_RCVTIMEO, and accepted sockets inherit both time-outs (Linux, BSD), so
 * serving a connection costs no extra system call. */
static int open_listener(int port) {
    struct sockaddr_in addr = {0};
    struct timeval tv = {TIMEOUT_S, 0};
    int one = 1, fd = socket(AF_INET, SOCK_STREAM, 0);

    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* SO_REUSEADDR so that a restart is not refused while earlier
     * connections of this server sit in TIME_WAIT. */
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0 ||
        bind(fd, (struct sockaddr*)&addr, sizeof addr) < 0 || listen(fd, SOMAXCONN) < 0) {
        perror("refserver: listen");
        exit(1);
    }
    return fd;
}

static void serve_until_done(int listener) {
    uint64_t deadline = now_ns() + (uint64_t)(opt.seconds * 1e9);

    while (!stop_requested && stats.accepted < opt.max_connections && now_ns() < deadline) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                stats.accept_errors++;
            continue;
        }
        stats.accepted++;
        switch (serve_connection(fd)) {
            case REPLIED:
                stats.replied++;
                break;
            case REFUSED:
                stats.refused++;
                break;
            case EMPTY:
                stats.empty++;
                break;
            case INCOMPLETE:
                stats.incomplete++;
                break;
        }
        close(fd);
    }
}

static long parse_number(const char* name, const char* s, int base, long lo, long hi) {
    char* end;
    errno = 0;
    long v = strtol(s, &end, base);
    if (errno || end == s || *end || v < lo || v > hi) {
        fprintf(stderr, "refserver: bad value for %s: %s\n", name, s);
        exit(2);
    }
    return v;
}

static void parse_options(int argc, char** argv) {
    for (int i = 1; i < argc; i += 2) {
        const char *name = argv[i], *value = i + 1 < argc ? argv[i + 1] : NULL;
        if (!value)
            goto usage;
        if (!strcmp(name, "--port"))
            opt.port = (int)parse_number(name, value, 10, 1, 65535);
        else if (!strcmp(name, "--code"))
            opt.code = (uint32_t)parse_number(name, value, 0, 0, 0xFFFFFFFFL);
        else if (!strcmp(name, "--seconds"))
            opt.seconds = (double)parse_number(name, value, 10, 1, 86400);
        else if (!strcmp(name, "--max-connections"))
            opt.max_connections = parse_number(name, value, 10, 1, 1000000000L);
        else if (!strcmp(name, "--reply-size"))
            opt.reply_size = parse_number(name, value, 10, MIN_CHANGES_REPLY, MAX_REPLY_SIZE);
        else
            goto usage;
    }
    return;
usage:
    fprintf(stderr,
            "usage: refserver [--port 23079] [--code 0x50524553] "
            "[--seconds 600] [--max-connections 100000000] [--reply-size N]\n");
    exit(2);
}

int main(int argc, char** argv) {
    struct sigaction sa = {0};

    parse_options(argc, argv);
    sa.sa_handler = on_signal; /* no SA_RESTART: a signal ends a wait at once */
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    if (opt.reply_size > 0)
        build_changes_reply();
    int listener = open_listener(opt.port);
    fprintf(stderr, "refserver: listening on 127.0.0.1:%d (at most %.0f s, %ld connections)\n",
            opt.port, opt.seconds, opt.max_connections);
    serve_until_done(listener);
    close(listener);
    free(changes_reply);
    fprintf(
        stderr,
        "refserver: accepted %ld, replied %ld, refused header %ld, closed before a request %ld, "
        "incomplete %ld, accept errors %ld\n",
        stats.accepted, stats.replied, stats.refused, stats.empty, stats.incomplete,
        stats.accept_errors);
    return 0;
}
