"""Both clients behind one driver, so that each callback test runs once per
client: `Velvona` calls its callbacks on its handler threads, `VelvonaAsync`
runs them as tasks of an event loop running in a thread of the test's own."""

from __future__ import annotations

import asyncio
import functools
import threading

import velvona
from client_helpers import wait_until  # noqa: F401  (the tests take it from here)

# How long a call waits for the loop: longer than any test holds the loop
# on purpose (up to 30 s), which a slow machine takes all of.
LOOP_WAIT = 60


class BlockingDriver:
    name = "blocking"
    async_ = False

    def __init__(self):
        self.api = velvona.Velvona()

    def login(self, account):
        self.api.login(account.api_key, account.secret_key, fetch_contract=False)

    def logout(self):
        self.api.logout()

    def subscribe(self, contract, quote_type):
        self.api.subscribe(contract, quote_type)

    def usage(self):
        return self.api.usage()

    def call(self, fn):
        """fn() where a registration runs (a coroutine for the async client)."""
        return fn()

    def cb(self, fn):
        """A callback of this client that calls fn with its arguments."""
        return fn

    def receiver(self, getter):
        return getattr(self.api, getter)()

    def close(self):
        pass


class AsyncDriver:
    name = "async"
    async_ = True

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.api = self.call(velvona.VelvonaAsync)

    def await_(self, make):
        """await make() on the loop (the awaitable is made there)."""
        async def go():
            return await make()
        return asyncio.run_coroutine_threadsafe(go(), self.loop).result(LOOP_WAIT)

    def login(self, account):
        self.await_(lambda: self.api.login(account.api_key, account.secret_key,
                                           fetch_contract=False))

    def logout(self):
        self.await_(self.api.logout)

    def subscribe(self, contract, quote_type):
        self.await_(lambda: self.api.subscribe(contract, quote_type))

    def usage(self):
        return self.await_(self.api.usage)

    def call(self, fn):
        async def go():
            return fn()
        return asyncio.run_coroutine_threadsafe(go(), self.loop).result(LOOP_WAIT)

    def cb(self, fn):
        @functools.wraps(fn)
        async def callback(*args):
            return fn(*args)
        return callback

    def receiver(self, getter):
        return self.await_(getattr(self.api, getter))

    def close(self):
        self.call(lambda: None)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        self.loop.close()
