"""Topic -> handler table of the broker stand-in.

Adding a topic: write ``def handler(broker, request) -> response`` in the
module of its area (raise ``BrokerError(code, detail)`` for an error status)
and add one row here.
"""

from . import auth, contracts, market, order_events, orders, portfolio, reservations, watchlist

TOPICS = {
    "api/v1/auth/token_login": auth.token_login,
    "api/v1/auth/usage": auth.usage,
    "api/v1/auth/subscribe_trade": auth.subscribe_trade,
    "api/v1/auth/logout": auth.logout,
    **watchlist.TOPICS,
    **market.TOPICS,
}
TOPICS.update(portfolio.TOPICS)
TOPICS.update(orders.TOPICS)
TOPICS.update(reservations.TOPICS)
TOPICS.update(order_events.TOPICS)
TOPICS.update(contracts.TOPICS)
