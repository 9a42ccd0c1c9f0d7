/* The floor of a Wilder / EMA step on this machine, against the forms a faster build may compute.
 *
 *   gcc -O2 -ffp-contract=off -fno-tree-vectorize benchmarks/probes/chain_floor.c -o /tmp/chain_floor && /tmp/chain_floor
 *
 * "wilder" is ATR's and RSI's recurrence x = (x * 13 + r) / 14 as the kernels compute it (the bits the
 * oracles fix): one division a bar on the dependent chain. "reciprocal" and "split" are the two
 * rewrites that change the last bits (a product by 1/14, or x * 13/14 + r / 14); "divisions" is the
 * divider's throughput, one quotient at a time and in pairs.
 */
#include <emmintrin.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(void) {
  const int n = 1000000;
  double *r = malloc(8 * (size_t)n), *o = malloc(8 * (size_t)n);
  for (int i = 0; i < n; i++) r[i] = 1.0 + (i % 7) * 0.01;
  for (int rep = 0; rep < 3; rep++) {
    double x = 1, y = 1, z = 1, t[6];
    t[0] = now();
    for (int i = 0; i < n; i++) o[i] = x = (x * 13.0 + r[i]) / 14.0;
    t[1] = now();
    for (int i = 0; i < n; i++) o[i] = y = (y * 13.0 + r[i]) * (1.0 / 14.0);
    t[2] = now();
    for (int i = 0; i < n; i++) o[i] = z = z * (13.0 / 14.0) + r[i] * (1.0 / 14.0);
    t[3] = now();
    for (int i = 0; i < n; i++) {
      const double v = r[i];
      o[i] = v / 1.1 + v / 1.3 + v / 1.7 + v / 1.9 + v / 2.3 + v / 2.9 + v / 3.1 + v / 3.7;
    }
    t[4] = now();
    for (int i = 0; i < n; i++) {
      const __m128d v = _mm_set1_pd(r[i]);
      const __m128d s = _mm_add_pd(_mm_add_pd(_mm_div_pd(v, _mm_set_pd(1.1, 1.3)), _mm_div_pd(v, _mm_set_pd(1.7, 1.9))),
                                   _mm_add_pd(_mm_div_pd(v, _mm_set_pd(2.3, 2.9)), _mm_div_pd(v, _mm_set_pd(3.1, 3.7))));
      o[i] = _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
    }
    t[5] = now();
    printf("ns a bar: wilder %.2f  reciprocal %.2f  split %.2f  | 8 divisions %.2f, as 4 pairs %.2f  (%g)\n",
           (t[1] - t[0]) * 1e9 / n, (t[2] - t[1]) * 1e9 / n, (t[3] - t[2]) * 1e9 / n, (t[4] - t[3]) * 1e9 / n,
           (t[5] - t[4]) * 1e9 / n, x + y + z + o[n - 1]);
  }
  free(r);
  free(o);
  return 0;
}
