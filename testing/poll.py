"""A bounded wait for a condition, for the Python tests: one generous bound, short steps.

Every wait of the tests uses BOUND unless it has a reason of its own: a wait ends as soon as
what it waits for holds, so only a failing test waits that long, and a busy machine (other
builds beside the tests, two cores) must never fail a test that is right."""
import time

BOUND = 120.0


def until(check, what, timeout=None, every=0.05, describe=None):
    """Calls `check` until it gives a truthy value and returns that value; raises AssertionError
    naming `what`, the last value and what `describe()` says (when given) once `timeout`
    seconds (BOUND when None) pass first."""
    limit = BOUND if timeout is None else timeout
    end = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            more = f"; {describe()}" if describe else ""
            raise AssertionError(f"{what}: not within {limit} s (last: {value!r}){more}")
        time.sleep(every)
