"""Call recording shared by the Keepa stand-ins."""

from contextlib import contextmanager


class Recorder:
    """Inside `with recorder.recorded_calls() as calls:` every `record(...)`
    appends its arguments to `calls`; outside nothing is kept."""

    def __init__(self):
        self.calls = None

    @contextmanager
    def recorded_calls(self):
        previous, self.calls = self.calls, []
        try:
            yield self.calls
        finally:
            self.calls = previous

    def record(self, *entry):
        if self.calls is not None:
            self.calls.append(entry)
