"""The broker's check of a CA signature on an order text.

A signed request carries ``ca = {"signature", "plain_text"}``: the signature
is one line of base64 (standard alphabet, "=" padding) of a DER PKCS#7
SignedData that embeds the signed content byte for byte, holds the signer's
certificate and signs the content through the usual signed attributes
(content type, message digest, ...). ``verify_ca`` accepts it only when the
certificate was issued by the broker's CA (the test CA below unless another
is given), is valid now, names the person the order is for, the signature
over the attributes checks out, the digest attribute is that of the content
and the content is exactly the plain text of the request.

The test CA is made once per process; ``issue_pfx`` writes a user's PKCS#12
file signed by it, for the tests and the demo to activate. The keys are
throwaway test material and protect nothing.

SignedData is walked with a small DER reader of its own: the library at hand
reads certificates and checks signatures, but has no PKCS#7 verification.
"""

from __future__ import annotations

import base64
import binascii
import datetime
import hashlib
import threading
from dataclasses import dataclass

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.serialization import BestAvailableEncryption, pkcs12
from cryptography.x509.oid import NameOID

from .core import BrokerError

# The status and texts of a refused signature.
CA_STATUS = 401
BAD_SIGNATURE = "Invalid CA signature"
TEXT_MISMATCH = "Signed text does not match the request"
WRONG_PERSON = "CA certificate is not of person {}"
UNTRUSTED = "CA certificate not issued by the broker's CA"
OUT_OF_DATE = "CA certificate is not valid now"

TEST_CA_NAME = "Velvona Test CA"
TEST_PASSWORD = "user-pass-1"

# DER tags used below.
_INTEGER = 0x02
_OCTET_STRING = 0x04
_OID = 0x06
_SEQUENCE = 0x30
_SET = 0x31
_CTX0 = 0xA0  # [0], constructed
_CTX1 = 0xA1  # [1], constructed

_OID_SIGNED_DATA = "1.2.840.113549.1.7.2"
_OID_DATA = "1.2.840.113549.1.7.1"
_OID_CONTENT_TYPE = "1.2.840.113549.1.9.3"
_OID_MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
_DIGESTS = {
    "1.3.14.3.2.26": ("sha1", hashes.SHA1),
    "2.16.840.1.101.3.4.2.1": ("sha256", hashes.SHA256),
    "2.16.840.1.101.3.4.2.2": ("sha384", hashes.SHA384),
    "2.16.840.1.101.3.4.2.3": ("sha512", hashes.SHA512),
}


class _Malformed(Exception):
    pass


@dataclass(frozen=True)
class _Tlv:
    tag: int
    body: bytes  # the contents
    whole: bytes  # tag, length and contents


def _read(data: bytes, at: int = 0) -> tuple[_Tlv, int]:
    """One DER element at ``at``; returns it and the offset after it."""
    if at + 2 > len(data):
        raise _Malformed("short element")
    tag, first = data[at], data[at + 1]
    if tag & 0x1F == 0x1F:
        raise _Malformed("multi-byte tag")
    pos = at + 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        # 0x80 is the indefinite form, which DER has not; four length bytes
        # are far more than any signature needs.
        if count == 0 or count > 4 or pos + count > len(data):
            raise _Malformed("bad length")
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    if pos + length > len(data):
        raise _Malformed("element longer than its container")
    return _Tlv(tag, data[pos:pos + length], data[at:pos + length]), pos + length


def _children(body: bytes) -> list[_Tlv]:
    out, at = [], 0
    while at < len(body):
        tlv, at = _read(body, at)
        out.append(tlv)
    return out


def _expect(tlv: _Tlv, tag: int) -> _Tlv:
    if tlv.tag != tag:
        raise _Malformed(f"tag {tlv.tag:#x} where {tag:#x} belongs")
    return tlv


def _oid(tlv: _Tlv) -> str:
    body = _expect(tlv, _OID).body
    if not body:
        raise _Malformed("empty object identifier")
    arcs, value = [], 0
    for b in body:
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            arcs.append(value)
            value = 0
    first = min(arcs[0] // 40, 2)
    return ".".join(str(a) for a in [first, arcs[0] - 40 * first, *arcs[1:]])


def _one(body: bytes, tag: int) -> _Tlv:
    tlv, end = _read(body)
    if end != len(body):
        raise _Malformed("trailing bytes")
    return _expect(tlv, tag)


@dataclass(frozen=True)
class _Signed:
    content: bytes
    certificates: list[x509.Certificate]
    issuer: bytes  # DER Name of the signer's certificate issuer
    serial: int
    digest_oid: str
    attributes: _Tlv | None  # the [0] signed attributes as sent
    signature: bytes


def _parse(der: bytes) -> _Signed:
    info = _children(_one(der, _SEQUENCE).body)
    if len(info) != 2 or _oid(info[0]) != _OID_SIGNED_DATA:
        raise _Malformed("not a SignedData")
    fields = _children(_one(_expect(info[1], _CTX0).body, _SEQUENCE).body)
    if len(fields) < 4:
        raise _Malformed("short SignedData")
    _expect(fields[0], _INTEGER)
    _expect(fields[1], _SET)
    inner = _children(_expect(fields[2], _SEQUENCE).body)
    if len(inner) != 2 or _oid(inner[0]) != _OID_DATA:
        raise _Malformed("no embedded content")
    content = _one(_expect(inner[1], _CTX0).body, _OCTET_STRING).body
    certs: list[x509.Certificate] = []
    rest = fields[3:]
    if rest and rest[0].tag == _CTX0:
        certs = [x509.load_der_x509_certificate(c.whole) for c in _children(rest[0].body)]
        rest = rest[1:]
    if rest and rest[0].tag == _CTX1:  # revocation lists: not looked at
        rest = rest[1:]
    if len(rest) != 1:
        raise _Malformed("no signer infos")
    signers = _children(_expect(rest[0], _SET).body)
    if len(signers) != 1:
        raise _Malformed(f"{len(signers)} signers")
    s = _children(_expect(signers[0], _SEQUENCE).body)
    if len(s) < 5:
        raise _Malformed("short SignerInfo")
    _expect(s[0], _INTEGER)
    issuer_serial = _children(_expect(s[1], _SEQUENCE).body)
    if len(issuer_serial) != 2:
        raise _Malformed("bad issuer and serial")
    issuer = _expect(issuer_serial[0], _SEQUENCE).whole
    serial = int.from_bytes(_expect(issuer_serial[1], _INTEGER).body, "big", signed=True)
    digest_oid = _oid(_children(_expect(s[2], _SEQUENCE).body)[0])
    at = 3
    attributes = None
    if s[at].tag == _CTX0:
        attributes = s[at]
        at += 1
    if len(s) < at + 2:
        raise _Malformed("short SignerInfo")
    _expect(s[at], _SEQUENCE)  # the signature algorithm: the key's type decides
    signature = _expect(s[at + 1], _OCTET_STRING).body
    return _Signed(content, certs, issuer, serial, digest_oid, attributes, signature)


def _signed_bytes(signed: _Signed, digest_name: str) -> bytes:
    """The bytes the signature is over: the content itself, or the signed
    attributes re-tagged as the SET they stand for, once their content type
    and digest are checked."""
    if signed.attributes is None:
        return signed.content
    found: dict[str, list[_Tlv]] = {}
    for attr in _children(signed.attributes.body):
        parts = _children(_expect(attr, _SEQUENCE).body)
        if len(parts) != 2:
            raise _Malformed("bad attribute")
        found[_oid(parts[0])] = _children(_expect(parts[1], _SET).body)
    digest = found.get(_OID_MESSAGE_DIGEST)
    ctype = found.get(_OID_CONTENT_TYPE)
    if not digest or len(digest) != 1 or not ctype or len(ctype) != 1 or _oid(ctype[0]) != _OID_DATA:
        raise _Malformed("missing content type or digest attribute")
    expected = hashlib.new(digest_name, signed.content).digest()
    if _expect(digest[0], _OCTET_STRING).body != expected:
        raise _Malformed("digest attribute differs from the content's")
    return bytes([_SET]) + signed.attributes.whole[1:]


# -- the test CA -------------------------------------------------------------

_ca_lock = threading.Lock()
_ca: tuple[rsa.RSAPrivateKey, x509.Certificate] | None = None


def new_ca(name: str = TEST_CA_NAME) -> tuple[rsa.RSAPrivateKey, x509.Certificate]:
    """A fresh self-signed CA (key, certificate) named ``name``."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def broker_ca() -> tuple[rsa.RSAPrivateKey, x509.Certificate]:
    """The process's test CA (key, certificate), made on first use."""
    global _ca
    with _ca_lock:
        if _ca is None:
            _ca = new_ca()
        return _ca


def issue_pfx(path, common_name: str, password: str = TEST_PASSWORD,
              not_after: datetime.datetime | None = None, ca=None) -> str:
    """Writes a PKCS#12 file at ``path`` with a new key and a certificate for
    ``common_name`` ("<person id>-<anything>") issued by ``ca`` (key,
    certificate; the test CA by default); returns the path as text."""
    ca_key, ca_cert = ca or broker_ca()
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)]))
            .issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(not_after or now + datetime.timedelta(days=365))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    data = pkcs12.serialize_key_and_certificates(b"user", key, cert, None,
                                                 BestAvailableEncryption(password.encode()))
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


# -- the check ---------------------------------------------------------------

def _refuse(detail: str) -> BrokerError:
    return BrokerError(CA_STATUS, detail)


def verify_ca(signature, plain_text, *, person_id: str | None = None,
              ca: x509.Certificate | None = None) -> None:
    """Raises ``BrokerError`` unless ``signature`` is a valid signature of
    exactly ``plain_text`` by a certificate of the broker's CA (``ca``, the
    test CA by default) that is valid now and, when ``person_id`` is given,
    names that person."""
    if not isinstance(signature, str) or not isinstance(plain_text, str):
        raise _refuse(BAD_SIGNATURE)
    ca_cert = ca if ca is not None else broker_ca()[1]
    try:
        der = base64.b64decode(signature, validate=True)
        signed = _parse(der)
    except (binascii.Error, ValueError, _Malformed):
        raise _refuse(BAD_SIGNATURE) from None
    signer = next((c for c in signed.certificates
                   if c.serial_number == signed.serial and c.issuer.public_bytes() == signed.issuer),
                  None)
    if signer is None:
        raise _refuse(BAD_SIGNATURE)
    try:
        signer.verify_directly_issued_by(ca_cert)
    except (ValueError, TypeError, InvalidSignature):
        raise _refuse(UNTRUSTED) from None
    now = datetime.datetime.now(datetime.timezone.utc)
    if not signer.not_valid_before_utc <= now <= signer.not_valid_after_utc:
        raise _refuse(OUT_OF_DATE)
    digest = _DIGESTS.get(signed.digest_oid)
    if digest is None:
        raise _refuse(BAD_SIGNATURE)
    try:
        data = _signed_bytes(signed, digest[0])
        key = signer.public_key()
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(signed.signature, data, padding.PKCS1v15(), digest[1]())
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(signed.signature, data, ec.ECDSA(digest[1]()))
        else:
            raise _Malformed("unsupported key type")
    except (InvalidSignature, _Malformed):
        raise _refuse(BAD_SIGNATURE) from None
    if signed.content != plain_text.encode():
        raise _refuse(TEXT_MISMATCH)
    if person_id is not None:
        names = signer.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
        cn = names[0].value if names else ""
        if cn.split("-", 1)[0] != person_id:
            raise _refuse(WRONG_PERSON.format(person_id))
