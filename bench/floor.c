/* The floor: what the benchmark's operations cost in C over libpq alone.
 *
 * Reads one command a line on standard input and answers one JSON line:
 *   fetch SQL           PQexec, then one pass that converts every value the way
 *                       a C program would (strtoll, strtod, memcpy, unescape)
 *   copy TABLE FILE     empty TABLE, then COPY FROM STDIN of a pre-formatted
 *                       text file in 64 KB PQputCopyData chunks (the file is
 *                       read and the table emptied before the clock starts)
 *   check SQL           the first row of a result, as text
 *   exec SQL            a command, untimed
 *   roundtrip N SQL     N one-row PQexecParams with one text parameter 1..N
 *   roundtrip_prepared N SQL   the same with PQprepare once, then PQexecPrepared
 * Connection parameters come from libpq's defaults and PG* variables.
 */
#include <libpq-fe.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Answers benchmark commands read from standard input, each with one flushed line of JSON. The
   loop in main cuts the first word off a line and passes the rest to the matching cmd_ function,
   which works on the one shared connection. Each timed command reads the clock around its libpq
   calls and prints afterwards, so output is not measured. Converted values flow through a shared
   scratch buffer into sums, some of which are printed as a check on the result. A failed command
   answers with an error, and the loop goes on to the next line. */
#define INT4OID 23
#define INT8OID 20
#define FLOAT8OID 701
#define NUMERICOID 1700
#define TEXTOID 25
#define BOOLOID 16
#define BYTEAOID 17
#define INT4ARRAYOID 1007
#define TEXTARRAYOID 1009

/* Seconds as a double from a clock that wall-clock changes do not move. Only the difference of two
   readings means anything. */
static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static PGconn *cnx;
/* Shared by the array walk, the text copies and the round trips. Its contents last only until the
   next value is written. */
static char scratch[1 << 16];
/* Touched by every pass so that the compiler cannot drop the work. */
static volatile uint64_t sink;

/* Quotes, backslashes and newlines are dropped rather than escaped, so that the message cannot end
   the JSON string or split the answer line. The text belongs to the connection, not to a result,
   so callers may clear the result first. */
static void fail(const char *what) {
    printf("{\"error\": \"%s: ", what);
    for (const char *p = PQerrorMessage(cnx); *p; p++)
        if (*p != '"' && *p != '\\' && *p != '\n') putchar(*p);
    printf("\"}\n");
    fflush(stdout);
}

/* Walks an array literal element by element, unquoting into scratch, and
 * converts each element: a sum for int4[], a length for text[]. */
static uint64_t walk_array(const char *s, int len, int ints, int64_t *sum) {
    uint64_t acc = 0;
    const char *end = s + len;
    while (s < end) {
        char c = *s;
        if (c == '{' || c == '}' || c == ',') {
            s++;
            continue;
        }
        size_t n = 0;
        if (c == '"') {
            s++;
            while (s < end && *s != '"') {
                /* The character after a backslash is copied whatever it is, so an escaped quote
                   does not end the element. */
                if (*s == '\\') s++;
                scratch[n++] = *s++;
            }
            s++;
        } else {
            while (s < end && *s != ',' && *s != '}') scratch[n++] = *s++;
        }
        scratch[n] = 0;
        if (ints)
            *sum += strtol(scratch, NULL, 10);
        else
            acc += n;
    }
    return acc;
}

/* PQexec returns only when the whole result has arrived, so "exec" covers server and transfer
   time, and "conv" just the pass over values already in memory. */
static void cmd_fetch(const char *sql) {
    double t0 = now();
    PGresult *res = PQexec(cnx, sql);
    double t1 = now();
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
        fail("fetch");
        PQclear(res);
        return;
    }
    int rows = PQntuples(res), cols = PQnfields(res);
    Oid types[64];
    /* Looked up once per column, to keep the call out of the timed loop. */
    for (int j = 0; j < cols && j < 64; j++) types[j] = PQftype(res, j);
    int64_t i8sum = 0, intsum = 0;
    uint64_t acc = 0;
    double facc = 0;
    for (int i = 0; i < rows; i++) {
        for (int j = 0; j < cols; j++) {
            if (PQgetisnull(res, i, j)) continue;
            const char *v = PQgetvalue(res, i, j);
            int len = PQgetlength(res, i, j);
            switch (types[j]) {
            case INT4OID:
                acc += strtol(v, NULL, 10);
                break;
            case INT8OID:
                i8sum += strtoll(v, NULL, 10);
                break;
            case FLOAT8OID:
            case NUMERICOID:
                facc += strtod(v, NULL);
                break;
            case BOOLOID:
                acc += v[0] == 't';
                break;
            case BYTEAOID: {
                size_t n;
                /* libpq allocates the decoded bytes, so the cost of allocating and freeing them is
                   part of the measured conversion. The text \x6162 gives n = 2. */
                unsigned char *b = PQunescapeBytea((const unsigned char *)v, &n);
                acc += n;
                PQfreemem(b);
                break;
            }
            case INT4ARRAYOID:
                walk_array(v, len, 1, &intsum);
                break;
            case TEXTARRAYOID:
                acc += walk_array(v, len, 0, &intsum);
                break;
            default:
                /* libpq ends each value with a zero byte, which the extra byte copies. An empty
                   value therefore reads that zero at index 0. */
                memcpy(scratch, v, (size_t)len + 1);
                acc += (unsigned char)scratch[len / 2];
                break;
            }
        }
    }
    double t2 = now();
    sink += acc + (uint64_t)facc;
    PQclear(res);
    /* The first column decides which sum is reported: that of the int4[] elements, or else that of
       the int8 values, which is 0 without such a column. */
    int arrays = cols > 0 && types[0] == INT4ARRAYOID;
    printf("{\"exec\": %.9f, \"conv\": %.9f, \"total\": %.9f, \"check\": [%d, %lld]}\n", t1 - t0,
           t2 - t1, t2 - t0, rows, (long long)(arrays ? intsum : i8sum));
    fflush(stdout);
}

static void cmd_copy(const char *table, const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        printf("{\"error\": \"cannot open %s\"}\n", path);
        fflush(stdout);
        return;
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    /* The extra byte keeps an empty file from asking for malloc(0), which may return null and
       would look like a failure. */
    char *data = malloc((size_t)size + 1);
    if (!data || fread(data, 1, (size_t)size, f) != (size_t)size) {
        fclose(f);
        free(data);
        printf("{\"error\": \"cannot read %s\"}\n", path);
        fflush(stdout);
        return;
    }
    fclose(f);
    char sql[512];
    snprintf(sql, sizeof sql, "truncate %s", table);
    PGresult *res = PQexec(cnx, sql);
    PQclear(res);
    snprintf(sql, sizeof sql, "copy %s from stdin", table);
    double t0 = now();
    res = PQexec(cnx, sql);
    if (PQresultStatus(res) != PGRES_COPY_IN) {
        PQclear(res);
        free(data);
        fail("copy");
        return;
    }
    PQclear(res);
    /* Chunks need not end at a row boundary. A file of 150000 bytes goes out as 65536, 65536 and
       18928. */
    for (long off = 0; off < size; off += 65536) {
        long n = size - off < 65536 ? size - off : 65536;
        if (PQputCopyData(cnx, data + off, (int)n) != 1) {
            free(data);
            fail("copy data");
            return;
        }
    }
    int ok = PQputCopyEnd(cnx, NULL) == 1;
    /* PQputCopyEnd only hands over the end marker; whether the server accepted the rows is known
       from this result. The results are then read until null, which libpq requires before the
       connection takes another command. */
    res = PQgetResult(cnx);
    ok = ok && PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    while ((res = PQgetResult(cnx))) PQclear(res);
    double t1 = now();
    free(data);
    if (!ok) {
        fail("copy end");
        return;
    }
    printf("{\"total\": %.9f}\n", t1 - t0);
    fflush(stdout);
}

static void cmd_check(const char *sql) {
    PGresult *res = PQexec(cnx, sql);
    /* A statement that succeeds without rows is also an error here, as there is no first row to
       show. */
    if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) < 1) {
        PQclear(res);
        fail("check");
        return;
    }
    printf("{\"check\": [");
    for (int j = 0; j < PQnfields(res); j++)
        printf("%s\"%s\"", j ? ", " : "", PQgetisnull(res, 0, j) ? "None" : PQgetvalue(res, 0, j));
    printf("]}\n");
    fflush(stdout);
    /* Cleared only after printing, because the printed values point into the result. */
    PQclear(res);
}

/* Statements that return rows are accepted too, and their rows are dropped. */
static void cmd_exec(const char *sql) {
    PGresult *res = PQexec(cnx, sql);
    ExecStatusType st = PQresultStatus(res);
    PQclear(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        fail("exec");
        return;
    }
    printf("{}\n");
    fflush(stdout);
}

/* The statement must return exactly one row, with an integer first and a second column of any
   text. If it echoes its parameter, n = 3 gives the check [3, 6]. */
static void cmd_roundtrip(int n, const char *sql, int prepared) {
    char param[16];
    /* Points at param, so rewriting that buffer changes the value sent in each round. */
    const char *values[1] = {param};
    int64_t sum = 0;
    uint64_t acc = 0;
    int got = 0;
    if (prepared) {
        /* Prepared as the unnamed statement before the clock starts, so parsing is not in the
           total. The server infers the parameter's type. */
        PGresult *res = PQprepare(cnx, "", sql, 1, NULL);
        ExecStatusType st = PQresultStatus(res);
        PQclear(res);
        if (st != PGRES_COMMAND_OK) {
            fail("prepare");
            return;
        }
    }
    double t0 = now();
    for (int i = 1; i <= n; i++) {
        snprintf(param, sizeof param, "%d", i);
        PGresult *res = prepared ? PQexecPrepared(cnx, "", 1, values, NULL, NULL, 0)
                                 : PQexecParams(cnx, sql, 1, NULL, values, NULL, NULL, 0);
        if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) {
            PQclear(res);
            fail("roundtrip");
            return;
        }
        sum += strtol(PQgetvalue(res, 0, 0), NULL, 10);
        int len = PQgetlength(res, 0, 1);
        memcpy(scratch, PQgetvalue(res, 0, 1), (size_t)len + 1);
        acc += (unsigned)len;
        got++;
        PQclear(res);
    }
    double t1 = now();
    sink += acc;
    printf("{\"total\": %.9f, \"check\": [%d, %lld]}\n", t1 - t0, got, (long long)sum);
    fflush(stdout);
}

int main(void) {
    cnx = PQconnectdb("");
    if (PQstatus(cnx) != CONNECTION_OK) {
        printf("{\"ready\": false, \"error\": \"cannot connect\"}\n");
        return 1;
    }
    printf("{\"ready\": true, \"version\": \"libpq %d\"}\n", PQlibVersion());
    fflush(stdout);
    static char line[1 << 16];
    while (fgets(line, sizeof line, stdin)) {
        /* strcspn stops at the end of the string when there is no newline, so an unterminated last
           line works too. */
        line[strcspn(line, "\n")] = 0;
        char *arg = strchr(line, ' ');
        if (arg) *arg++ = 0;
        if (!strcmp(line, "fetch") && arg) {
            cmd_fetch(arg);
        } else if (!strcmp(line, "copy") && arg) {
            /* The first space ends the table name, so the path may contain spaces. */
            char *path = strchr(arg, ' ');
            if (path) {
                *path++ = 0;
                cmd_copy(arg, path);
            } else {
                printf("{\"error\": \"copy needs a table and a file\"}\n");
                fflush(stdout);
            }
        } else if (!strcmp(line, "check") && arg) {
            cmd_check(arg);
        } else if (!strcmp(line, "exec") && arg) {
            cmd_exec(arg);
        } else if ((!strcmp(line, "roundtrip") || !strcmp(line, "roundtrip_prepared")) && arg) {
            char *sql;
            int n = (int)strtol(arg, &sql, 10);
            /* "roundtrip" has nine letters, so index 9 holds either the underscore of the prepared
               form or the terminator. */
            cmd_roundtrip(n, sql + 1, line[9] == '_');
        } else {
            printf("{\"error\": \"unknown command\"}\n");
            fflush(stdout);
        }
    }
    PQfinish(cnx);
    return 0;
}
