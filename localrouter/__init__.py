"""Local message router and broker stand-in for tests and the demo.

``LocalRouter`` (in ``harness``) starts the router, the broker stand-in and
the HTTPS site-configuration server in a background thread and offers the
control API; ``localrouter.pytest_plugin`` wraps it in fixtures.
"""

from .harness import DEFAULT_PASSWORD, DEFAULT_USER, DEFAULT_VPN, LocalRouter

__all__ = ["LocalRouter", "DEFAULT_VPN", "DEFAULT_USER", "DEFAULT_PASSWORD"]
