"""The broker stand-in: answers Deliver-To-One requests on "api/v1/..."
topics with MessagePack reply envelopes, from a table of topic handlers."""

from .core import Broker, BrokerError, ReplyFault, Request, deep_envelope, envelope, nested
from .fixtures import ApiAccount, make_api_account

__all__ = ["Broker", "BrokerError", "ReplyFault", "Request", "envelope", "nested", "deep_envelope",
           "ApiAccount", "make_api_account"]
