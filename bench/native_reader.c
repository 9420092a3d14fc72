/*
 * A-native: the physical limit of reading one protocol response, in C.
 *
 * The response is received into one buffer mapped at start, advised for transparent huge pages
 * and touched once, so that no read pays a page fault. Each recv asks for all the room left in
 * the buffer; the HTTP head and the chunk size lines are walked as they arrive, only to know where
 * the response ends. Nothing is decoded. Loaded by bench/readers.py through ctypes, which gives up
 * the interpreter lock during the call.
 */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>

#define HUGE_PAGE ((size_t)2 << 20)

struct native_reader {
    int fd;
    unsigned char *mapping;
    size_t mapping_size;
    unsigned char *buffer;
    size_t capacity;
};

/* Where the response ends while it is still arriving: the parsing position and, once known, the
 * total length. */
struct framing {
    size_t position;
    int in_body;
    size_t total;
};

struct native_reader *native_reader_open(int fd, size_t capacity) {
    struct native_reader *reader = calloc(1, sizeof *reader);
    if (reader == NULL) {
        return NULL;
    }
    // Room to start the buffer on a huge-page boundary, so that all of it can be huge pages.
    reader->mapping_size = capacity + HUGE_PAGE;
    reader->mapping = mmap(NULL, reader->mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reader->mapping == MAP_FAILED) {
        free(reader);
        return NULL;
    }
    uintptr_t start = ((uintptr_t)reader->mapping + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1);
    reader->buffer = (unsigned char *)start;
    reader->capacity = capacity;
    reader->fd = fd;
    madvise(reader->mapping, reader->mapping_size, MADV_HUGEPAGE);
    memset(reader->buffer, 1, capacity);
    return reader;
}

unsigned char *native_reader_buffer(struct native_reader *reader) { return reader->buffer; }

void native_reader_close(struct native_reader *reader) {
    munmap(reader->mapping, reader->mapping_size);
    free(reader);
}

static int send_all(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return -1;
        }
        data += sent;
        length -= (size_t)sent;
    }
    return 0;
}

static const unsigned char *find_line_end(const unsigned char *from, const unsigned char *end) {
    for (; from + 1 < end; ++from) {
        if (from[0] == '\r' && from[1] == '\n') {
            return from;
        }
    }
    return NULL;
}

static int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Moves the framing over the head and every chunk whose size line has arrived. Returns -1 on a
 * malformed size line. */
static int walk(struct framing *framing, const unsigned char *buffer, size_t received) {
    const unsigned char *end = buffer + received;
    if (!framing->in_body) {
        for (size_t i = framing->position; i + 3 < received; ++i) {
            if (memcmp(buffer + i, "\r\n\r\n", 4) == 0) {
                framing->position = i + 4;
                framing->in_body = 1;
                break;
            }
        }
        if (!framing->in_body) {
            framing->position = received > 3 ? received - 3 : 0;
            return 0;
        }
    }
    while (framing->total == 0 && framing->position < received) {
        const unsigned char *line = buffer + framing->position;
        const unsigned char *line_end = find_line_end(line, end);
        if (line_end == NULL) {
            return 0;
        }
        size_t size = 0;
        for (const unsigned char *c = line; c < line_end; ++c) {
            int digit = hex_value(*c);
            if (digit < 0) {
                return -1;
            }
            size = size * 16 + (size_t)digit;
        }
        size_t next = (size_t)(line_end - buffer) + 2 + size + 2;  // the chunk's data and its CR LF
        if (size == 0) {
            framing->total = next;
        }
        framing->position = next;
    }
    return 0;
}

/* Sends the request and receives its whole response; returns the response's length, or -1 when
 * the connection fails or closes early, -2 when the framing is broken, -3 when the response
 * outgrows the buffer. */
long long native_reader_read(struct native_reader *reader, const char *request, size_t request_length) {
    if (send_all(reader->fd, request, request_length) != 0) {
        return -1;
    }
    struct framing framing = {0, 0, 0};
    size_t received = 0;
    while (framing.total == 0 || received < framing.total) {
        if (received == reader->capacity) {
            return -3;
        }
        ssize_t count = recv(reader->fd, reader->buffer + received, reader->capacity - received, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return -1;
        }
        received += (size_t)count;
        if (walk(&framing, reader->buffer, received) != 0) {
            return -2;
        }
    }
    return (long long)received;
}
