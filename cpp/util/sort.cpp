#include "util/sort.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "util/worker_pool.h"

namespace vorel {

namespace {

// Below this length the comparison sort is as fast and needs no buffers.
constexpr std::size_t kBucketFrom = 4096;
// Values per bucket on average: small enough that most buckets are sorted by insertion in cache.
constexpr std::size_t kPerBucket = 8;
constexpr std::size_t kInsertionUpTo = 32;
// A bucket holding this share of its range or more is split again (skewed data); past this depth
// the comparison sort takes it, so the recursion is bounded whatever the data.
constexpr std::size_t kSplitShare = 4;
constexpr int kMaxDepth = 3;

void insertion_sort(double* first, double* last) {
  for (double* p = first + 1; p < last; ++p) {
    const double v = *p;
    double* q = p;
    for (; q > first && v < q[-1]; --q) *q = q[-1];
    *q = v;
  }
}

void bucket_sort(double* first, double* last, int depth, WorkerPool* pool) {
  const auto n = static_cast<std::size_t>(last - first);
  if (n < kBucketFrom || depth > kMaxDepth) {
    std::sort(first, last);
    return;
  }
  const auto [lo_it, hi_it] = std::minmax_element(first, last);
  const double lo = *lo_it, hi = *hi_it;
  const std::size_t buckets = n / kPerBucket;
  // The bucket of v is floor((v - lo) * scale): rounded subtraction and multiplication by a
  // positive number never reverse an order, so neither does the bucket. A constant, infinite or
  // too narrow range has no such scale.
  const double scale = static_cast<double>(buckets) / (hi - lo);
  if (!(hi > lo) || !std::isfinite(hi - lo) || !std::isfinite(scale)) {
    std::sort(first, last);
    return;
  }
  std::vector<std::uint32_t> which(n);
  std::vector<std::size_t> start(buckets + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = (first[i] - lo) * scale;
    const std::size_t b = t < static_cast<double>(buckets) ? static_cast<std::size_t>(t) : buckets - 1;
    which[i] = static_cast<std::uint32_t>(b);
    ++start[b + 1];
  }
  for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  std::vector<double> sorted(n);
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) sorted[next[which[i]]++] = first[i];
  }
  // The buckets are independent: runs of them are sorted on the pool's threads, each bucket as
  // it would be alone.
  const std::size_t runs = pool ? std::min<std::size_t>(buckets, 64) : 1;
  auto sort_run = [&](unsigned, std::size_t r) {
    for (std::size_t b = buckets * r / runs; b < buckets * (r + 1) / runs; ++b) {
      double* s = sorted.data() + start[b];
      double* e = sorted.data() + start[b + 1];
      const auto m = static_cast<std::size_t>(e - s);
      if (m <= kInsertionUpTo) {
        insertion_sort(s, e);
      } else if (m * kSplitShare >= n) {
        bucket_sort(s, e, depth + 1, nullptr);
      } else {
        std::sort(s, e);
      }
    }
  };
  if (pool) {
    pool->run(runs, sort_run);
  } else {
    sort_run(0, 0);
  }
  std::copy(sorted.begin(), sorted.end(), first);
}

}  // namespace

void sort_doubles(double* first, double* last, WorkerPool* pool) { bucket_sort(first, last, 0, pool); }

}  // namespace vorel
