"""activate_ca and get_ca_expiretime of both clients over a session whose
CA store is real (a scripted stand-in session or a broker login)."""

from __future__ import annotations

import asyncio
import datetime

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import BestAvailableEncryption, pkcs12
from cryptography.x509.oid import NameOID

import velvona
from velvona import _core

NOT_AFTER = datetime.datetime(2031, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc)


def make_pfx(path, common_name, password=b"pw", not_after=NOT_AFTER):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc))
            .not_valid_after(not_after).sign(key, hashes.SHA256()))
    path.write_bytes(pkcs12.serialize_key_and_certificates(
        b"ca", key, cert, None, BestAvailableEncryption(password)))
    return str(path)


@pytest.fixture(scope="module")
def pfx(tmp_path_factory):
    return make_pfx(tmp_path_factory.mktemp("ca") / "ca.pfx", "A123456789-01")


def test_activate_and_read_the_expiry(blocking, scripted, pfx):
    scripted(blocking)
    # person_id is checked but the certificate names its own person.
    assert blocking.activate_ca(pfx, "pw", person_id="SOMEONE-ELSE") is True
    expiry = blocking.get_ca_expiretime("A123456789")
    assert expiry == datetime.datetime(2031, 5, 6, 7, 8, 9)
    assert expiry.tzinfo is None and expiry.microsecond == 0
    with pytest.raises(velvona.CaError) as e:
        blocking.get_ca_expiretime("SOMEONE-ELSE")
    assert type(e.value) is velvona.CaError
    assert e.value.args == ("CA not activated for: SOMEONE-ELSE",)


@pytest.mark.parametrize("passwd, exc, message", [
    ("wrong", velvona.CaPasswordError, "Ca Password Incorrect"),
])
def test_activation_failures(blocking, scripted, pfx, passwd, exc, message):
    scripted(blocking)
    with pytest.raises(exc) as e:
        blocking.activate_ca(pfx, passwd)
    assert e.value.args == (message,)


def test_an_unreadable_file_is_a_ca_error(blocking, scripted, tmp_path):
    scripted(blocking)
    with pytest.raises(velvona.CaError) as e:
        blocking.activate_ca(str(tmp_path / "missing.pfx"), "pw")
    assert type(e.value) is velvona.CaError
    assert e.value.args[0].startswith("CA error: ")


def test_expired_certificate(blocking, scripted, tmp_path):
    scripted(blocking)
    old = make_pfx(tmp_path / "old.pfx", "A123456789",
                   not_after=datetime.datetime(2021, 1, 1, tzinfo=datetime.timezone.utc))
    with pytest.raises(velvona.CaExpiredError) as e:
        blocking.activate_ca(old, "pw")
    assert e.value.args == ("Ca has expired!",)


def test_async_activation(scripted, pfx):
    async def main():
        client = scripted(velvona.VelvonaAsync())
        assert await client.activate_ca(pfx, "pw") is True
        assert client.get_ca_expiretime("A123456789") == datetime.datetime(2031, 5, 6, 7, 8, 9)
        with pytest.raises(velvona.CaPasswordError):
            await client.activate_ca(pfx, "wrong")
    asyncio.run(main())


@pytest.mark.skipif(not _core._ClientProbe.core_built(), reason="the core library client is not built")
def test_activation_after_a_broker_login(router, site_env, home, api_account, pfx):
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    assert api.activate_ca(pfx, "pw") is True
    assert api.get_ca_expiretime("A123456789").year == 2031
    api.logout()
