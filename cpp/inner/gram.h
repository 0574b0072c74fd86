// Weighted cross-products X^T diag(w) X and X^T diag(w) v, the n-sized work of every inner fit.
#pragma once

#include "util/eigen.h"

namespace vorel {

// out = X^T diag(w) X (p x p, both triangles filled, exactly symmetric); w == nullptr means all
// ones. When every weight is >= 0: dsyrk on diag(sqrt w) X, formed and summed a cache-sized block
// of rows at a time (no n x p copy); otherwise dgemm of diag(w) X against X (negative or NaN
// weights). `scaled` is a scratch buffer (a block of rows, or n x p for the dgemm path) that the
// caller may keep across calls to avoid reallocating it; it is overwritten.
void weighted_gram_into(const Mat& x, const Vec* w, Mat& scaled, Mat& out);

// out = X^T diag(w) X for finite weights of either sign (an observed information), as dsyrk sums
// a cache-sized block of rows at a time: the rows of positive weight scaled by sqrt(w) are added,
// those of negative weight scaled by sqrt(-w) subtracted, and rows of zero weight skipped. Half
// the work of the dgemm path above and no n x p copy. `pos` and `neg` are scratch buffers.
void signed_weighted_gram_into(const Mat& x, const Vec& w, Mat& pos, Mat& neg, Mat& out);

struct FitProblem;
// The same product for the problem's model matrix, from its structure where it has one (the
// one-smooth cr design, finite weights or none: design/cr_gram.h), else as above.
void weighted_gram_into(const FitProblem& problem, const Vec* w, Mat& scaled, Mat& out);

// Convenience form that allocates its own scratch.
Mat weighted_gram(const Mat& x, const Vec& w);

// out = X^T (w o v) (w == nullptr: X^T v), via one dgemv; `wv` is an n-sized scratch buffer.
void weighted_xtv_into(const Mat& x, const Vec* w, const Vec& v, Vec& wv, Vec& out);
// The same for the problem's model matrix, from its structure where it has one.
void weighted_xtv_into(const FitProblem& problem, const Vec* w, const Vec& v, Vec& wv, Vec& out);

}  // namespace vorel
