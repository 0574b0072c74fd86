// Ascending sort of doubles, for the long columns whose knots are placed at quantiles.
#pragma once

#include <cstddef>

namespace vorel {

class WorkerPool;

// Sorts [first, last) ascending. No element may be NaN (the order would not be defined); infinities
// are fine. The order is that of operator<, with -0 and +0 (which compare equal) in either order.
// Long ranges are distributed over buckets by value, each sorted on its own: several times faster
// than a comparison sort at 10^6 values of a spread-out column, never much slower on a skewed one.
// With a pool the buckets are sorted on its threads (the result is the same).
void sort_doubles(double* first, double* last, WorkerPool* pool = nullptr);

}  // namespace vorel
