"""The broker's check of a CA signature, over signatures made the way the
client's signer makes them (openssl's PKCS#7 signing of the content as is,
embedded, with the signer's certificate) and by a second signer."""

from __future__ import annotations

import base64
import datetime
import subprocess

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.serialization import pkcs7, pkcs12

from localrouter.broker import ca_check
from localrouter.broker.core import BrokerError

TEXT = "S9A95-0001234 | STK TSE 2330 | 1000"


def openssl_sign(pfx_path, text, tmp_path):
    """Base64 of the DER SignedData that ``openssl smime -sign -binary
    -nodetach`` makes: the same signing call the client's signer uses."""
    key, cert, _ = pkcs12.load_key_and_certificates(open(pfx_path, "rb").read(),
                                                    ca_check.TEST_PASSWORD.encode())
    (tmp_path / "u.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (tmp_path / "u.key").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    (tmp_path / "in.txt").write_bytes(text.encode())
    der = subprocess.run(
        ["openssl", "smime", "-sign", "-binary", "-nodetach", "-outform", "DER",
         "-signer", str(tmp_path / "u.pem"), "-inkey", str(tmp_path / "u.key"),
         "-in", str(tmp_path / "in.txt")], check=True, capture_output=True).stdout
    return base64.b64encode(der).decode()


def library_sign(pfx_path, text, digest=hashes.SHA512):
    key, cert, _ = pkcs12.load_key_and_certificates(open(pfx_path, "rb").read(),
                                                    ca_check.TEST_PASSWORD.encode())
    der = (pkcs7.PKCS7SignatureBuilder().set_data(text.encode()).add_signer(cert, key, digest())
           .sign(serialization.Encoding.DER, [pkcs7.PKCS7Options.Binary]))
    return base64.b64encode(der).decode()


@pytest.fixture(scope="module")
def pfx(tmp_path_factory):
    d = tmp_path_factory.mktemp("ca-check")
    return {
        "user": ca_check.issue_pfx(d / "user.p12", "A123456789-TEST-USER-01"),
        "nohyphen": ca_check.issue_pfx(d / "nohyphen.p12", "A123456789"),
        "expired": ca_check.issue_pfx(
            d / "expired.p12", "A123456789-old",
            not_after=datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1)),
        # Issued by a CA of its own with the test CA's name: the name alone proves nothing.
        "stranger": ca_check.issue_pfx(d / "stranger.p12", "A123456789-x",
                                       ca=ca_check.new_ca()),
    }


@pytest.mark.parametrize("signer", [openssl_sign, library_sign], ids=["openssl", "library"])
@pytest.mark.parametrize("which", ["user", "nohyphen"])
def test_a_good_signature_of_the_text_passes(pfx, tmp_path, signer, which):
    args = (tmp_path,) if signer is openssl_sign else ()
    sig = signer(pfx[which], TEXT, *args)
    ca_check.verify_ca(sig, TEXT)
    ca_check.verify_ca(sig, TEXT, person_id="A123456789")


def flip(sig, at):
    der = bytearray(base64.b64decode(sig))
    der[at] ^= 0x01
    return base64.b64encode(bytes(der)).decode()


@pytest.mark.parametrize("case, detail", [
    ("other_text", "Signed text does not match the request"),
    ("other_person", "CA certificate is not of person B987654321"),
    ("expired", "CA certificate is not valid now"),
    ("stranger", "CA certificate not issued by the broker's CA"),
    ("content_changed", "Invalid CA signature"),  # the digest attribute no longer fits
    ("signature_changed", "Invalid CA signature"),
    ("truncated", "Invalid CA signature"),
    ("not_base64", "Invalid CA signature"),
    ("percent_encoded", "Invalid CA signature"),
    ("empty", "Invalid CA signature"),
    ("not_text", "Invalid CA signature"),
])
def test_refusals(pfx, tmp_path, case, detail):
    good = openssl_sign(pfx["user"], TEXT, tmp_path)
    der = base64.b64decode(good)
    text, person = TEXT, None
    sig = {
        "other_text": good,
        "other_person": good,
        "expired": openssl_sign(pfx["expired"], TEXT, tmp_path) if case == "expired" else None,
        "stranger": openssl_sign(pfx["stranger"], TEXT, tmp_path) if case == "stranger" else None,
        "content_changed": flip(good, der.find(TEXT.encode()) + 3),
        "signature_changed": flip(good, len(der) - 5),
        "truncated": base64.b64encode(der[:-40]).decode(),
        "not_base64": good[:20] + "!" + good[21:],
        "percent_encoded": good.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D"),
        "empty": "",
        "not_text": der,
    }[case]
    if case == "other_text":
        text = TEXT.replace("1000", "1001")
    if case == "other_person":
        person = "B987654321"
    with pytest.raises(BrokerError) as e:
        ca_check.verify_ca(sig, text, person_id=person)
    assert (e.value.status_code, e.value.detail) == (401, detail)
