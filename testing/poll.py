"""A bounded wait for a condition, for the Python tests: one generous bound, short steps."""
import time


def until(check, what, timeout=60.0, every=0.05):
    """Calls `check` until it gives a truthy value and returns that value; raises AssertionError
    naming `what` and the last value when `timeout` seconds pass first."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"{what}: not within {timeout} s (last: {value!r})")
        time.sleep(every)
