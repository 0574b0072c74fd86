"""How a fitted record pickles, for every pickler.

A record's own ``__reduce__`` names ``FittedGam.deserialize``, a method of a native class. The
standard pickler reaches it by attribute lookup on the class, but picklers that serialise
functions by value (the ones task schedulers use to ship closures) look a native function up
by module and name, which a native method does not have, and fail. Registering a reducer that
names a plain function of this module gives every pickler a reference it can resolve; the
pickle stream still carries the record's compact binary frame, and streams written through the
record's own ``__reduce__`` keep loading.
"""

import copyreg

from vorel._vorel_native import FittedGam


def restore(frame: bytes) -> FittedGam:
    """The record whose binary frame is ``frame`` (see ``FittedGam.serialize``)."""
    return FittedGam.deserialize(frame)


def _reduce(fit: FittedGam):
    return restore, (fit.serialize(),)


copyreg.pickle(FittedGam, _reduce)
