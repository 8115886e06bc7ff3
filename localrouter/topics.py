"""Topic syntax and subscription matching.

Topics are levels separated by '/'.  In a subscription a level that is only
"*" matches any one level, a level ending in "*" matches any level that
starts with the text before it, and a last level ">" matches one or more
further levels.
"""

from __future__ import annotations


class TopicError(ValueError):
    pass


def validate_subscription(topic: str) -> None:
    if not topic:
        raise TopicError("empty topic")
    if len(topic.encode()) > 250:
        raise TopicError("topic longer than 250 bytes")
    if topic.startswith("/") or topic.endswith("/") or "//" in topic:
        raise TopicError("topic with an empty level")


def matches(subscription: str, topic: str) -> bool:
    sub = subscription.split("/")
    lev = topic.split("/")
    for i, s in enumerate(sub):
        if s == ">" and i == len(sub) - 1:
            return len(lev) > i
        if i >= len(lev):
            return False
        if s == "*":
            continue
        if s.endswith("*"):
            if not lev[i].startswith(s[:-1]):
                return False
        elif s != lev[i]:
            return False
    return len(sub) == len(lev)
