"""What the tests that talk to a redis-server share besides the server itself (conftest.py starts that)."""

# A time-out that no load of the machine reaches (a connect on a machine at load average 40 on 8 cores
# has taken more than 5 s), for the buses of tests that are about something else: with the adapter's
# default bounds they would fail whenever the machine is busy.
LOAD_PROOF_TIMEOUT_MS = 60_000
