"""The response families, as the inspection tools see them.

The core fits and stores numbers; judging a fit needs the family's formulas again: the mean on
the response scale, the variance function, unit deviances, the working weights of the final
inner fit (for effective degrees of freedom per term), log-likelihoods and the intercept-only
fit that deviance explained compares against. The formulas, clamps and parametrisations here
mirror those the core fits with, so that numbers recomputed from a record agree with it.

A `Family` is built from a canonical name, the fitted record's scale and shape parameters and
the family settings a record does not keep (the quantile level τ and the log-F softness).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

_LOGIT_LO = 1e-15
_LOGIT_HI = 0.999999999999999
_FLOOR = 1e-300

# Names accepted by the fit entry points and the one the inspection tools use for each.
ALIASES = {
    "gaussian": "gaussian", "bernoulli": "bernoulli", "binomial": "bernoulli",
    "poisson": "poisson", "quasipoisson": "quasipoisson", "quasibinomial": "quasibinomial",
    "gamma": "gamma", "inverse_gaussian": "inverse_gaussian", "inverse.gaussian": "inverse_gaussian",
    "negbin": "negbin", "nb": "negbin", "tdist": "tdist", "scat": "tdist",
    "tweedie": "tweedie", "tw": "tweedie", "ocat": "ocat", "elf": "elf", "quantile": "elf",
}

LINKS = {
    "gaussian": "identity", "bernoulli": "logit", "poisson": "log", "quasipoisson": "log",
    "quasibinomial": "logit", "gamma": "log", "inverse_gaussian": "log", "negbin": "log",
    "tdist": "identity", "tweedie": "log", "ocat": "identity", "elf": "identity",
}

# Families whose dispersion is estimated from the data (t and F references in tests).
SCALE_ESTIMATED = {"gaussian", "quasipoisson", "quasibinomial", "gamma", "inverse_gaussian",
                   "tweedie", "tdist"}

_SHAPE_COUNT = {"negbin": 1, "tdist": 2, "tweedie": 2}

QUASI_REASON = ("a quasi family defines only a mean-variance relation, not a distribution, so "
                "it has no log-likelihood")
ELF_REASON = ("the quantile fit minimises a smoothed check loss whose scale and softness are "
              "tuned, not estimated, so it is not a likelihood for the response")


def canonical(name: object) -> str:
    if not isinstance(name, str) or name not in ALIASES:
        raise ValueError(f"unknown family {name!r}; supported: {', '.join(sorted(set(ALIASES)))}")
    return ALIASES[name]


# --- vectorised special functions -------------------------------------------------------

_LANCZOS = (0.99999999999980993, 676.5203681218851, -1259.1392167224028, 771.32342877765313,
            -176.61502916214059, 12.507343278686905, -0.13857109526572012,
            9.9843695780195716e-6, 1.5056327351493116e-7)


def gammaln(x) -> np.ndarray:
    """log Γ(x) for x > 0, elementwise (Lanczos g = 7, with reflection below 0.5)."""
    x = np.asarray(x, dtype=float)
    out = np.empty_like(x)
    small = x < 0.5
    if np.any(small):
        xs = x[small]
        out[small] = np.log(np.pi / np.abs(np.sin(np.pi * xs))) - gammaln(1.0 - xs)
    big = ~small
    t = x[big] - 1.0
    s = np.full_like(t, _LANCZOS[0])
    for k in range(1, 9):
        s += _LANCZOS[k] / (t + k)
    u = t + 7.5
    out[big] = 0.9189385332046727 + (t + 0.5) * np.log(u) - u + np.log(s)
    return out


def lgamma_half_step(x: float) -> float:
    """log Γ(x + ½) − log Γ(x), without the cancellation of the direct difference at large x
    (the scaled t family reaches ν in the millions when the data are close to normal)."""
    if x < 20.0:
        return math.lgamma(x + 0.5) - math.lgamma(x)
    return (0.5 * math.log(x) - 1.0 / (8 * x) + 1.0 / (192 * x ** 3) - 1.0 / (640 * x ** 5)
            + 17.0 / (14336 * x ** 7))


def logistic(u: np.ndarray) -> np.ndarray:
    """1/(1 + e^-u) without overflow."""
    u = np.asarray(u, dtype=float)
    e = np.exp(-np.abs(u))
    return np.where(u >= 0, 1.0 / (1.0 + e), e / (1.0 + e))


def softplus(u: np.ndarray) -> np.ndarray:
    u = np.asarray(u, dtype=float)
    return np.where(u > 0, u + np.log1p(np.exp(-np.abs(u))), np.log1p(np.exp(np.minimum(u, 0.0))))


def _xlogy(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """x·log(y) with 0·log(anything) = 0."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(x == 0, 0.0, x * np.log(np.where(x == 0, 1.0, y)))


# --- families ---------------------------------------------------------------------------

@dataclass(frozen=True)
class Family:
    """One family with the fitted shape values; every method is elementwise over rows."""

    name: str
    scale: float
    shape: dict = field(default_factory=dict)

    @property
    def link(self) -> str:
        return LINKS[self.name]

    # Dispersion φ that multiplies A⁻¹ in the record's covariance (so A⁻¹ = vcov/φ).
    @property
    def dispersion(self) -> float:
        if self.name in ("negbin", "tdist", "elf", "ocat"):
            return 1.0
        return self.scale

    @property
    def n_extra_parameters(self) -> int:
        """Estimated scale and shape values a likelihood-based criterion must count."""
        return {"gaussian": 1, "gamma": 1, "inverse_gaussian": 1, "negbin": 1, "tdist": 2,
                "tweedie": 2}.get(self.name, len(self.shape.get("thresholds", ())))

    # Link ------------------------------------------------------------------------------
    def inverse_link(self, eta: np.ndarray) -> np.ndarray:
        if self.link == "log":
            with np.errstate(over="ignore"):
                return np.exp(eta)
        if self.link == "logit":
            return logistic(eta)
        return np.array(eta, dtype=float)

    def link_derivative(self, mu: np.ndarray) -> np.ndarray:
        if self.link == "log":
            return 1.0 / np.maximum(mu, _FLOOR)
        if self.link == "logit":
            m = np.clip(mu, _LOGIT_LO, _LOGIT_HI)
            return 1.0 / (m * (1.0 - m))
        return np.ones_like(mu)

    def mean(self, eta: np.ndarray) -> np.ndarray:
        """The fitted value on the response scale (the expected category for ocat, the
        fitted quantile for elf)."""
        if self.name == "ocat":
            probs = self.category_probabilities(eta)
            return probs @ np.arange(1, probs.shape[1] + 1, dtype=float)
        return self.inverse_link(eta)

    # Variance --------------------------------------------------------------------------
    def variance(self, mu: np.ndarray, eta: np.ndarray | None = None) -> np.ndarray:
        n = self.name
        if n == "gaussian":
            return np.ones_like(mu)
        if n in ("poisson", "quasipoisson"):
            return np.maximum(mu, _FLOOR)
        if n in ("bernoulli", "quasibinomial"):
            return np.maximum(mu * (1.0 - mu), _FLOOR)
        if n == "gamma":
            return np.maximum(mu * mu, _FLOOR)
        if n == "inverse_gaussian":
            return np.maximum(mu ** 3, _FLOOR)
        if n == "negbin":
            return np.maximum(mu + mu * mu / self.shape["theta"], _FLOOR)
        if n == "tdist":
            return np.full_like(mu, max(self.shape["sigma2"], _FLOOR))
        if n == "tweedie":
            return np.maximum(np.maximum(mu, _FLOOR) ** self.shape["p"], _FLOOR)
        if n == "ocat":
            probs = self.category_probabilities(eta)
            k = np.arange(1, probs.shape[1] + 1, dtype=float)
            return np.maximum(probs @ (k * k) - (probs @ k) ** 2, _FLOOR)
        raise ValueError(f"the {n} family has no variance function")

    # Deviance --------------------------------------------------------------------------
    def unit_deviance(self, y: np.ndarray, eta: np.ndarray) -> np.ndarray:
        """d_i ≥ 0 with the core's clamps; prior weights not applied."""
        n = self.name
        if n == "ocat":
            return -2.0 * np.log(np.maximum(self.observed_probability(y, eta), 2.2250738585072014e-308))
        if n == "elf":
            return self._elf_deviance(y - eta)
        mu = self.inverse_link(eta)
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            if n in ("gaussian",):
                return (y - mu) ** 2
            if n in ("poisson", "quasipoisson"):
                m = np.maximum(mu, _FLOOR)
                return np.where(y > 0, 2.0 * (_xlogy(y, y / m) - (y - m)), 2.0 * m)
            if n in ("bernoulli", "quasibinomial"):
                m = np.clip(mu, _LOGIT_LO, _LOGIT_HI)
                a = np.where(y > 0, _xlogy(y, y / m), 0.0)
                b = np.where(y < 1, _xlogy(1.0 - y, (1.0 - y) / (1.0 - m)), 0.0)
                return 2.0 * (a + b)
            if n == "gamma":
                yy, m = np.maximum(y, _FLOOR), np.maximum(mu, _FLOOR)
                return 2.0 * (np.log(m / yy) + (yy - m) / m)
            if n == "inverse_gaussian":
                yy, m = np.maximum(y, _FLOOR), np.maximum(mu, _FLOOR)
                return (yy - m) ** 2 / (yy * m * m)
            if n == "negbin":
                th = self.shape["theta"]
                m = np.maximum(mu, _FLOOR)
                pos = 2.0 * (_xlogy(y, y / m) - (y + th) * np.log((y + th) / (m + th)))
                return np.where(y > 0, pos, 2.0 * th * np.log((m + th) / th))
            if n == "tdist":
                nu, s2 = self.shape["nu"], self.shape["sigma2"]
                return (1.0 + nu) * np.log1p((y - mu) ** 2 / (nu * s2))
            if n == "tweedie":
                p = self.shape["p"]
                m = np.maximum(mu, _FLOOR)
                yp = np.where(y > 0, y, 0.0)
                pos = 2.0 * (yp ** (2 - p) / ((1 - p) * (2 - p)) - yp * m ** (1 - p) / (1 - p)
                             + m ** (2 - p) / (2 - p))
                return np.where(y > 0, pos, 2.0 * m ** (2 - p) / (2 - p))
        raise ValueError(f"the {n} family has no deviance")

    def deviance_weights(self, w: np.ndarray) -> np.ndarray:
        # The quantile loss does not use prior weights (the fit ignores them too).
        return np.ones_like(w) if self.name == "elf" else w

    def _elf_deviance(self, r: np.ndarray) -> np.ndarray:
        tau, sig, lam = self.shape["tau"], self.scale, self.shape["lambda"]
        const = tau * math.log(tau) + (1 - tau) * math.log(1 - tau)
        return (2.0 / sig) * (lam * softplus(r / lam) - (1 - tau) * r + lam * const)

    # Working weights of the final inner fit ----------------------------------------------
    def working_weights(self, y: np.ndarray, eta: np.ndarray, w: np.ndarray) -> np.ndarray:
        if self.name == "ocat":
            _, g2 = self._ocat_derivatives(y, eta)
            return np.maximum(0.5 * w * g2, 1e-12)
        if self.name == "elf":
            f = logistic((y - eta) / self.shape["lambda"])
            return f * (1.0 - f) / (self.scale * self.shape["lambda"])
        if self.name == "tdist":
            # The expected information of the t location, the weights the fit reports.
            nu = self.shape["nu"]
            return w * (nu + 1.0) / ((nu + 3.0) * max(self.shape["sigma2"], _FLOOR))
        mu = self.inverse_link(eta)
        g = self.link_derivative(mu)
        return w / (self.variance(mu) * g * g)

    # Ordered categories --------------------------------------------------------------------
    def cut_points(self) -> np.ndarray:
        th = np.asarray(self.shape["thresholds"], dtype=float)
        inner = -1.0 + np.concatenate([[0.0], np.cumsum(np.exp(th))])
        return np.concatenate([[-np.inf], inner, [np.inf]])

    def categories(self, y: np.ndarray) -> np.ndarray:
        r = len(self.shape["thresholds"]) + 2
        k = np.where(np.isnan(y), 0.0, np.sign(y) * np.floor(np.abs(y) + 0.5))
        return np.clip(k, 1, r).astype(int)

    def category_probabilities(self, eta: np.ndarray) -> np.ndarray:
        """n × R matrix of P(y = k), k = 1..R."""
        c = self.cut_points()
        cdf = logistic(c[None, :] - np.asarray(eta, dtype=float)[:, None])
        cdf[:, 0], cdf[:, -1] = 0.0, 1.0
        return np.maximum(np.diff(cdf, axis=1), 0.0)

    def observed_probability(self, y: np.ndarray, eta: np.ndarray) -> np.ndarray:
        """P(y_i) by the stable differences the fit uses."""
        c = self.cut_points()
        k = self.categories(y)
        a = c[k - 1] - eta
        b = c[k] - eta
        s, q = np.exp(-np.abs(a)), np.exp(-np.abs(b))
        with np.errstate(invalid="ignore", over="ignore"):
            mid = np.where(b < 0, q / (1 + q) - s / (1 + s),
                           np.where(a > 0, (s - q) / ((1 + s) * (1 + q)), (1 - q * s) / ((1 + s) * (1 + q))))
            first = np.where(np.isinf(b), 1.0, logistic(b))
            last = 1.0 / (1.0 + np.exp(np.minimum(a, 700.0)))
        return np.where(np.isinf(a), first, np.where(np.isinf(b), last, mid))

    def _ocat_derivatives(self, y: np.ndarray, eta: np.ndarray):
        c = self.cut_points()
        k = self.categories(y)
        a, b = c[k - 1] - eta, c[k] - eta

        def dens(x):
            e = np.exp(-np.abs(np.where(np.isinf(x), 0.0, x)))
            return np.where(np.isinf(x), 0.0, e / (1 + e) ** 2)

        def dens_prime(x):
            e = np.exp(-np.abs(np.where(np.isinf(x), 0.0, x)))
            v = e * (1 - e) / (1 + e) ** 3
            return np.where(np.isinf(x), 0.0, np.where(x < 0, v, -v))

        p = np.maximum(self.observed_probability(y, eta), 2.2250738585072014e-308)
        fa, fb = dens(a), dens(b)
        g1 = 2.0 * (fb - fa) / p
        g2 = (2.0 / p) * ((fb - fa) ** 2 / p + dens_prime(a) - dens_prime(b))
        return g1, g2

    # Log-likelihood ----------------------------------------------------------------------
    def loglik_reason(self) -> str | None:
        """Why the family has no log-likelihood, or None when it has one."""
        if self.name in ("quasipoisson", "quasibinomial"):
            return QUASI_REASON
        if self.name == "elf":
            return ELF_REASON
        return None

    def loglik_terms(self, y: np.ndarray, eta: np.ndarray, w: np.ndarray) -> np.ndarray:
        """Per-row log-likelihood contributions. Prior weights act as precisions (the
        dispersion of row i is φ/w_i) for the Gaussian, gamma, inverse Gaussian and Tweedie
        families, and as case weights (the row counted w_i times) for the others; rows with
        w_i = 0 contribute nothing."""
        n = self.name
        mu = self.mean(eta) if n != "ocat" else None
        phi = self.scale
        pos = w > 0
        out = np.zeros_like(y, dtype=float)
        yy, ww = y[pos], w[pos]
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            if n == "gaussian":
                m = mu[pos]
                v = np.log(2 * np.pi * phi / ww) + ww * (yy - m) ** 2 / phi
                out[pos] = -0.5 * v
            elif n == "poisson":
                m = mu[pos]
                out[pos] = ww * (_xlogy(yy, m) - m - gammaln(yy + 1.0))
            elif n == "bernoulli":
                m = np.clip(mu[pos], _LOGIT_LO, _LOGIT_HI)
                succ, fail = ww * yy, ww * (1.0 - yy)
                comb = gammaln(ww + 1.0) - gammaln(succ + 1.0) - gammaln(fail + 1.0)
                out[pos] = comb + _xlogy(succ, m) + _xlogy(fail, 1.0 - m)
            elif n == "gamma":
                m = mu[pos]
                a = ww / phi
                out[pos] = a * np.log(a * yy / m) - a * yy / m - np.log(yy) - gammaln(a)
            elif n == "inverse_gaussian":
                m = mu[pos]
                out[pos] = (-0.5 * np.log(2 * np.pi * phi * yy ** 3 / ww)
                            - ww * (yy - m) ** 2 / (2 * phi * m * m * yy))
            elif n == "negbin":
                m, th = mu[pos], self.shape["theta"]
                out[pos] = ww * (gammaln(yy + th) - gammaln(np.full_like(yy, th)) - gammaln(yy + 1.0)
                                 + th * np.log(th / (th + m)) + _xlogy(yy, m / (th + m)))
            elif n == "tdist":
                m, nu, s2 = mu[pos], self.shape["nu"], self.shape["sigma2"]
                const = lgamma_half_step(nu / 2) - 0.5 * math.log(nu * math.pi * s2)
                out[pos] = ww * (const - 0.5 * (nu + 1) * np.log1p((yy - m) ** 2 / (nu * s2)))
            elif n == "tweedie":
                out[pos] = tweedie_logpdf(yy, mu[pos], phi / ww, self.shape["p"])
            elif n == "ocat":
                p = self.observed_probability(yy, eta[pos])
                out[pos] = ww * np.log(np.maximum(p, 2.2250738585072014e-308))
            else:
                raise ValueError(f"the {n} family has no log-likelihood: {self.loglik_reason()}")
        return out

    # The intercept-only fit ----------------------------------------------------------------
    def null_deviance(self, y: np.ndarray, w: np.ndarray, offset: np.ndarray) -> float:
        """Deviance of the model with an intercept only (and the same weights and offset);
        the shape values stay at their fitted values, except that the ordered categorical
        null model re-estimates its cut points too (it is then the empirical category
        frequencies)."""
        dw = self.deviance_weights(w)
        if self.name == "ocat" and not np.any(offset):
            k = self.categories(y)
            counts = np.bincount(k, weights=dw, minlength=len(self.shape["thresholds"]) + 3)[1:]
            total = counts.sum()
            nz = counts > 0
            return float(-2.0 * np.sum(counts[nz] * np.log(counts[nz] / total)))
        c = self._fit_intercept(y, w, offset)
        return float(np.sum(dw * self.unit_deviance(y, c + offset)))

    def _fit_intercept(self, y, w, offset) -> float:
        """Newton steps on the intercept alone, halved while the deviance grows."""
        dw = self.deviance_weights(w)

        def dev(c):
            d = np.sum(dw * self.unit_deviance(y, c + offset))
            return d if np.isfinite(d) else np.inf

        c = self._intercept_start(y, w, offset)
        d = dev(c)
        for _ in range(200):
            eta = c + offset
            if self.name == "tdist":
                # Iteratively reweighted mean: the t deviance is not convex, the M-step is safe.
                r = y - eta
                u = dw / (self.shape["nu"] * self.shape["sigma2"] + r * r)
                step = np.sum(u * r) / np.sum(u)
            elif self.name in ("elf", "ocat"):
                step = self._newton_step(y, eta, w)
            else:
                mu = self.inverse_link(eta)
                g = self.link_derivative(mu)
                W = w / (self.variance(mu) * g * g)
                step = np.sum(W * (y - mu) * g) / np.sum(W)
            new = c + step
            d_new = dev(new)
            halvings = 0
            while d_new > d + 1e-12 * (abs(d) + 1) and halvings < 60:
                step *= 0.5
                new = c + step
                d_new = dev(new)
                halvings += 1
            if d_new > d + 1e-12 * (abs(d) + 1):
                break
            c, d = new, d_new
            if abs(step) < 1e-11 * (1.0 + abs(c)):
                break
        return c

    def _newton_step(self, y, eta, w) -> float:
        if self.name == "elf":
            f = logistic((y - eta) / self.shape["lambda"])
            grad = np.sum(f - 1.0 + self.shape["tau"]) / self.scale
            hess = np.sum(self.working_weights(y, eta, w))
        else:
            g1, g2 = self._ocat_derivatives(y, eta)
            grad, hess = -0.5 * np.sum(w * g1), np.sum(np.maximum(0.5 * w * g2, 1e-12))
        return grad / hess if hess > 0 else 0.0

    def _intercept_start(self, y, w, offset) -> float:
        if self.name in ("elf", "tdist", "ocat"):
            q = self.shape.get("tau", 0.5) if self.name == "elf" else 0.5
            return float(np.quantile(y - offset, q))
        wsum = np.sum(w)
        ybar = np.sum(w * y) / wsum if wsum > 0 else float(np.mean(y))
        if self.link == "log":
            return math.log(max(ybar, 1e-10)) - float(np.mean(offset))
        if self.link == "logit":
            m = min(max(ybar, 1e-6), 1 - 1e-6)
            return math.log(m / (1 - m)) - float(np.mean(offset))
        return float(ybar - np.mean(offset))


def tweedie_logpdf(y: np.ndarray, mu: np.ndarray, phi: np.ndarray, p: float) -> np.ndarray:
    """log f(y; μ, φ, p) of the Tweedie compound Poisson-gamma law, 1 < p < 2.

    log f = −log y + log Σ_j W_j + (y μ^{1−p}/(1−p) − μ^{2−p}/(2−p))/φ for y > 0 and
    −μ^{2−p}/((2−p)φ) at y = 0, the series summed outward from its largest term until the
    terms fall 104·ln 2 below it, as the fit's score does.
    """
    y, mu = np.asarray(y, float), np.asarray(mu, float)
    phi = np.broadcast_to(np.asarray(phi, float), y.shape)
    m = np.maximum(mu, _FLOOR)
    out = -(m ** (2 - p)) / ((2 - p) * phi)
    pos = y > 0
    if not np.any(pos):
        return out
    yp, ph = y[pos], np.maximum(phi[pos], 1e-12)
    alpha = (2 - p) / (1 - p)
    c = np.log(ph) / (1 - p) + alpha * math.log(p - 1) - math.log(2 - p)
    logy = np.log(yp)

    def logw(j):
        return j * c[:, None] - gammaln(j + 1.0) - gammaln(-j * alpha) - j * alpha * logy[:, None]

    k = np.maximum(1.0, np.floor(yp ** (2 - p) / ((2 - p) * ph)))
    v = logw(k[:, None])[:, 0]
    cut = v - 72.0873067782343
    total = np.zeros_like(yp)
    width = 32
    lo = hi = k.copy()
    total += 1.0  # the largest term itself, exp(v - v)
    done_up = np.zeros(yp.shape, bool)
    done_down = k <= 1
    while not (done_up.all() and done_down.all()):
        steps = np.arange(1, width + 1, dtype=float)[None, :]
        up = hi[:, None] + steps
        lw = logw(up)
        keep = ~done_up[:, None]
        total += np.sum(np.where(keep, np.exp(lw - v[:, None]), 0.0), axis=1)
        done_up |= lw[:, -1] < cut
        hi = hi + width
        down = lo[:, None] - steps
        valid = (down >= 1) & ~done_down[:, None]
        lwd = logw(np.maximum(down, 1.0))
        total += np.sum(np.where(valid, np.exp(lwd - v[:, None]), 0.0), axis=1)
        done_down |= (lo - width <= 1) | (lwd[:, -1] < cut)
        lo = lo - width
    mp = m[pos]
    theta_part = (yp * mp ** (1 - p) / (1 - p) - mp ** (2 - p) / (2 - p)) / ph
    out[pos] = -logy + v + np.log(total) + theta_part
    return out


def from_record(name: str, fitted, params: dict | None = None) -> Family:
    """The family of a fitted record, with its fitted scale and shape values.

    `params` holds what the record does not keep: `tau` (quantile level, default 0.5) and
    `elf_lambda` (log-F softness, default the fitted scale, as the fit chooses it when the
    user gives none).
    """
    name = canonical(name)
    params = dict(params or {})
    sp = np.asarray(fitted.shape_params, dtype=float)
    scale = float(fitted.scale)
    want = _SHAPE_COUNT.get(name, 0)
    if name == "ocat":
        if sp.size < 1:
            raise ValueError("family 'ocat' needs a fit with at least one threshold in "
                             f"shape_params; got {sp.size} shape parameters")
    elif sp.size != want:
        raise ValueError(f"family {name!r} carries {want} shape parameters but the fit has "
                         f"{sp.size}; was the fit made with another family?")
    shape: dict = {}
    if name == "negbin":
        shape["theta"] = math.exp(sp[0])
    elif name == "tdist":
        shape["sigma2"], shape["nu"] = math.exp(sp[0]), 2.0 + math.exp(sp[1])
    elif name == "tweedie":
        p = 1.0 + 1.0 / (1.0 + math.exp(-sp[1]))
        shape["p"], shape["phi"] = min(max(p, 1.05), 1.95), scale
    elif name == "ocat":
        shape["thresholds"] = tuple(float(t) for t in sp)
    elif name == "elf":
        tau = float(params.get("tau", 0.5) if params.get("tau") is not None else 0.5)
        if not 0.0 < tau < 1.0:
            raise ValueError(f"tau must be in (0, 1); got tau={tau!r}")
        lam = params.get("elf_lambda")
        lam = scale if lam is None or not lam > 0 else float(lam)
        shape["tau"], shape["lambda"] = tau, lam
    return Family(name, scale, shape)
