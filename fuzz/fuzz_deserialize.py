"""Fuzz target for FittedGam.deserialize.

Any input may only give a FittedGam or a ValueError: another exception type, a crash, a hang or
unbounded memory is a fault. A frame that loads must also survive use (its predictor, vcov and
intervals read only what it holds) and re-serialize to a fixed point.

Run through fuzz/run.sh, which sets the time and memory limits and the corpus.
"""

import json
import pathlib
import random
import struct
import sys

import atheris
import numpy as np

# The extension is imported by the first input, not here: a fuzzing build of it
# (-DVOREL_FUZZ_COVERAGE=ON, see fuzz/sanitized_env.sh) hands its coverage counters to libFuzzer
# when it loads, and atheris loads its libFuzzer only once atheris.Fuzz() has started.
native = None
X_NEW = np.linspace(-0.5, 1.5, 18).reshape(3, 6)

# Values that sit on the edges the reader has to get right.
EDGE_NUMBERS = ["0", "-0", "-0.0", "1", "1.0", "-1", "1e400", "-1e400", "1e-400", "5e-324",
                "2.4703282292062327e-324", "1.7976931348623157e308", "18446744073709551615",
                "18446744073709551616", "9223372036854775808", "-9223372036854775809", "4294967295",
                "4294967296", "null", "true", "\"x\"", "[]", "{}", "1E+2", "0.1e1"]


def check(data: bytes) -> None:
    FittedGam = native.FittedGam
    try:
        fit = FittedGam.deserialize(data)
    except ValueError:
        return
    frame = fit.serialize()
    again = FittedGam.deserialize(frame)
    if again.serialize() != frame:
        raise AssertionError("serialize -> deserialize -> serialize is not byte-identical")
    fit.vcov()
    fit.term_col_ranges()
    for call in (lambda: fit.predict(X_NEW), lambda: fit.predict_response(X_NEW),
                 lambda: fit.evaluate_lpmatrix(X_NEW), lambda: fit.predict_ci(X_NEW),
                 lambda: fit.predict_diff(X_NEW, X_NEW[::-1])):
        try:
            call()
        except ValueError:
            pass
        except native.InternalFailure as e:
            # The one documented internal fault a loaded frame can reach: hand-altered tensor
            # knots are reported when the predictor is used.
            if str(e) not in ("invalid stored knots_a", "invalid stored knots_b"):
                raise


def test_one_input(data: bytes) -> None:
    global native
    if native is None:
        import vorel._vorel_native as native  # noqa: PLC0415  (see the top of the file)
    check(data)


# --- structure-aware mutation: blind byte flips would almost never get past the JSON grammar,
# even with the native reader's coverage guiding them, so the decoded body is edited as well ---


def frame_of(body: bytes, rng: random.Random) -> bytes:
    n = len(body)
    if rng.random() < 0.03:
        n = rng.choice([0, max(0, n - 1), n + 1, 2**64 - 1, 2**64 - 17, 2**64 - 18])
    version = 1 if rng.random() < 0.97 else rng.choice([0, 2, 2**32 - 1])
    magic = b"VOREL" if rng.random() < 0.98 else bytes(rng.randrange(256) for _ in range(5))
    return magic + struct.pack("<IQ", version, n) + body


def walk(node, path=()):
    yield path, node
    if isinstance(node, dict):
        for k, v in node.items():
            yield from walk(v, path + (k,))
    elif isinstance(node, list):
        for i, v in enumerate(node):
            yield from walk(v, path + (i,))


def set_at(doc, path, value):
    if not path:
        return value
    target = doc
    for k in path[:-1]:
        target = target[k]
    target[path[-1]] = value
    return doc


def mutate_doc(doc, rng: random.Random):
    places = list(walk(doc))
    path, node = rng.choice(places)
    op = rng.randrange(8)
    if op == 0 and isinstance(node, dict) and node:
        del node[rng.choice(list(node))]
    elif op == 1 and isinstance(node, list) and node:
        del node[rng.randrange(len(node))]
    elif op == 2 and isinstance(node, list):
        node.append(rng.choice(node) if node and rng.random() < 0.7 else rng.random())
    elif op == 3:
        doc = set_at(doc, path, json.loads(rng.choice(EDGE_NUMBERS).replace("e400", "e300")))
    elif op == 4 and isinstance(node, dict) and "dim" in node:
        node["dim"] = [rng.choice([0, 1, 2, 3, 10, 2**32 - 1, 2**63]) for _ in range(rng.randrange(4))]
    elif op == 5 and isinstance(node, dict):
        node[rng.choice(["kind", "v", "note", "levels", "term_predictors", "data"])] = \
            rng.choice(["cr", "re", "additive", "tensor", "cr_stable", 1, [], {}])
    elif op == 6:
        # splice a subtree from elsewhere (e.g. a predictor into term_predictors)
        _, other = rng.choice(places)
        doc = set_at(doc, path, json.loads(json.dumps(other)))
    else:
        depth = rng.choice([1, 2, 64, 127, 128, 129])
        wrapped = node
        for _ in range(depth):
            wrapped = [wrapped]
        doc = set_at(doc, path, wrapped)
    return doc


def text_edits(body: bytes, rng: random.Random) -> bytes:
    roll = rng.random()
    if roll < 0.3:  # replace a number token with an edge value
        digits = [i for i, c in enumerate(body) if chr(c) in "0123456789"]
        if digits:
            i = rng.choice(digits)
            j = i
            while j < len(body) and chr(body[j]) in "0123456789.eE+-":
                j += 1
            return body[:i] + rng.choice(EDGE_NUMBERS).encode() + body[j:]
    if roll < 0.45:  # duplicate a key
        i = body.find(b'"', rng.randrange(max(1, len(body))))
        if i > 0:
            j = body.find(b",", i)
            if j > i:
                return body[:j] + b"," + body[i:j] + body[j:]
    if roll < 0.55:
        return body + rng.choice([b" ", b"\n\t", b"x", b"{}", b"\xff", b"\x00"])
    return body


# libFuzzer keeps only inputs that add coverage (native coverage only when the module was built
# with it, see fuzz/sanitized_env.sh); half of the mutations restart from a seed frame so that
# the search never drifts far from valid frames.
SEEDS = [p.read_bytes() for p in sorted((pathlib.Path(__file__).parent / "corpus").glob("*.frame"))]


def custom_mutator(data: bytes, max_size: int, seed: int) -> bytes:
    # An exception escaping a mutator takes the fuzzer down; the mutator is not under test, so
    # any failure of its own (e.g. recursion on a document it nested too deeply) falls back.
    try:
        return structured_mutation(data, max_size, seed)
    except Exception:  # noqa: BLE001
        return random.Random(seed).choice(SEEDS) if SEEDS else data[:max_size]


def structured_mutation(data: bytes, max_size: int, seed: int) -> bytes:
    rng = random.Random(seed)
    if SEEDS and (len(data) < 17 or rng.random() < 0.5):
        data = rng.choice(SEEDS)
    if len(data) >= 17 and rng.random() < 0.9:
        body = data[17:]
        try:
            doc = json.loads(body)
        except (ValueError, RecursionError):
            doc = None
        if doc is not None and rng.random() < 0.7:
            for _ in range(rng.randint(1, 3)):
                doc = mutate_doc(doc, rng)
            try:
                body = json.dumps(doc, separators=(",", ":")).encode()
            except (ValueError, RecursionError):
                pass
        else:
            body = text_edits(body, rng)
        out = frame_of(body, rng)
    else:
        out = atheris.Mutate(data, max_size)
    return out[:max_size]


def main() -> None:
    atheris.Setup(sys.argv, test_one_input, custom_mutator=custom_mutator)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
