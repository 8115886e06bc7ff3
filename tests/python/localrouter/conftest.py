import pytest
import pytest_asyncio

from localrouter.client import TestClient


@pytest.fixture(params=[True, False], ids=["compressed", "plain"])
def compressed(request):
    return request.param


@pytest_asyncio.fixture
async def connect(router):
    """connect(compressed=True, login=True, client_name="") -> a TestClient
    connected (and by default logged in and subscribed to its inbox)."""
    clients = []

    async def make(compressed: bool = True, login: bool = True, client_name: str = "",
                   inbox: bool = True) -> TestClient:
        c = TestClient()
        await c.connect(router.host, router.compressed_port if compressed else router.plain_port, compressed)
        clients.append(c)
        if login:
            res = await c.login(router.username, router.password, router.vpn, client_name)
            assert (res.code, res.text) == (200, "OK")
            if inbox:
                assert await c.subscribe_inbox() == (200, "OK")
        return c

    yield make
    for c in clients:
        await c.close()
