"""The stream payload builder of the tests lives with the local router,
which publishes the same payloads on demand."""

from localrouter.stream_payloads import *  # noqa: F401,F403
