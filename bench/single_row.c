/* Whole-result PQexec against single-row mode, with and without copying the
 * rows into one result (PQsetvalue), over the same statement. */
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
/* Runs the statement given as the first argument seven times in each of three ways, recording wall
   time and the CPU time of this process alone, which leaves out waiting for the server. Each round
   checks that all three ways saw the same number of rows. The times are then sorted to print
   medians and minimums. */
static double cpu(void) { struct timespec ts; clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts); return ts.tv_sec + ts.tv_nsec * 1e-9; }
static double now(void) { struct timespec ts; clock_gettime(CLOCK_MONOTONIC, &ts); return ts.tv_sec + ts.tv_nsec * 1e-9; }
/* Compares instead of subtracting, since a fractional difference would become 0 as an int. */
static int cmp(const void* a, const void* b) { double x = *(double*)a, y = *(double*)b; return x < y ? -1 : x > y; }
int main(int argc, char** argv) {
  PGconn* c = PQconnectdb("");
  const char* sql = argv[1];
  int reps = 7;
  double t[3][16], u[3][16]; double c0;
  for (int r = 0; r < reps; ++r) {
    double t0 = now(); c0 = cpu();
    PGresult* res = PQexec(c, sql);
    t[0][r] = now() - t0; u[0][r] = cpu() - c0;
    int n = PQntuples(res);
    PQclear(res);
    /* single-row */
    t0 = now(); c0 = cpu();
    PQsendQuery(c, sql);
    /* Takes effect only between sending the query and fetching its first result. */
    PQsetSingleRowMode(c);
    int rows = 0;
    /* A result without rows follows the last row, so only single-tuple results are counted. */
    while ((res = PQgetResult(c))) { if (PQresultStatus(res) == PGRES_SINGLE_TUPLE) rows++; PQclear(res); }
    t[1][r] = now() - t0; u[1][r] = cpu() - c0;
    /* single-row, copied into one result */
    t0 = now(); c0 = cpu();
    PQsendQuery(c, sql);
    PQsetSingleRowMode(c);
    PGresult* all = NULL;
    int row = 0;
    while ((res = PQgetResult(c))) {
      if (PQresultStatus(res) == PGRES_SINGLE_TUPLE) {
        int nf = PQnfields(res);
        if (!all) {
          /* Built at the first row, which supplies the column descriptions. With no rows it stays
             null, which PQclear accepts. */
          all = PQmakeEmptyPGresult(c, PGRES_TUPLES_OK);
          PGresAttDesc d[64];
          for (int j = 0; j < nf; ++j) { d[j].name = PQfname(res, j); d[j].tableid = PQftable(res, j); d[j].columnid = PQftablecol(res, j); d[j].format = PQfformat(res, j); d[j].typid = PQftype(res, j); d[j].typlen = PQfsize(res, j); d[j].atttypmod = PQfmod(res, j); }
          PQsetResultAttrs(all, nf, d);
        }
        /* Writing at index row, equal to the current row count, appends a row; length -1 marks a
           null. The value is copied, so res can be cleared. */
        for (int j = 0; j < nf; ++j) PQsetvalue(all, row, j, PQgetisnull(res, 0, j) ? NULL : PQgetvalue(res, 0, j), PQgetisnull(res, 0, j) ? -1 : PQgetlength(res, 0, j));
        row++;
      }
      PQclear(res);
    }
    t[2][r] = now() - t0; u[2][r] = cpu() - c0;
    PQclear(all);
    if (rows != n || row != n) { printf("rows differ %d %d %d\n", n, rows, row); return 1; }
  }
  const char* names[] = {"PQexec whole result", "single-row mode", "single-row + PQsetvalue copy"};
  /* With seven sorted runs, index 3 is the median. Wall and CPU times are sorted separately, so
     their medians may come from different runs. */
  for (int k = 0; k < 3; ++k) { qsort(t[k], reps, sizeof(double), cmp); qsort(u[k], reps, sizeof(double), cmp); printf("%-30s wall median %.1f ms min %.1f ms; client cpu median %.1f ms\n", names[k], t[k][reps / 2] * 1e3, t[k][0] * 1e3, u[k][reps / 2] * 1e3); }
  PQfinish(c);
}
