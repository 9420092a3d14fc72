"""Certificates for tests of TLS, made on the spot with ``trustme`` (a test requirement).

``TestCertificates(folder)`` writes, as PEM files in ``folder``: a CA (``ca``), and signed by it a
server certificate for 127.0.0.1 and localhost (``server``), an expired one for the same names
(``expired``), one for another name (``other_name``), a client certificate (``client``); and a
self-signed server certificate that no CA vouches for (``self_signed``). Each certificate is a
``CertificateFiles`` of a certificate chain file and a key file.
"""

import datetime
import os
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class CertificateFiles:
    """A certificate chain (PEM) and its private key (PEM)."""

    cert_file: str
    key_file: str


class TestCertificates:
    """The certificates of one test run, written into ``folder`` (see the module's text)."""

    __test__ = False  # not a pytest test class

    def __init__(self, folder: "str | os.PathLike[str]") -> None:
        import trustme

        self.folder = os.fspath(folder)
        ca = trustme.CA()
        self.ca_file = self._write("ca.pem", ca.cert_pem.bytes())
        now = datetime.datetime.now(datetime.timezone.utc)
        self.server = self._leaf("server", ca.issue_cert("127.0.0.1", "localhost"))
        self.expired = self._leaf("expired", ca.issue_cert("127.0.0.1", "localhost",
                                                           not_before=now - datetime.timedelta(days=30),
                                                           not_after=now - datetime.timedelta(days=1)))
        self.other_name = self._leaf("other_name", ca.issue_cert("db.example.org"))
        self.client = self._leaf("client", ca.issue_cert("client@example.org"))
        self.self_signed = self._self_signed()

    def _self_signed(self) -> CertificateFiles:
        """A certificate for 127.0.0.1 and localhost that signs itself."""
        import ipaddress

        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID

        key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "korvelproto self-signed test")])
        now = datetime.datetime.now(datetime.timezone.utc)
        names = x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                             x509.DNSName("localhost")])
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=30)).add_extension(names, critical=False)
                .sign(key, hashes.SHA256()))
        key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())
        return CertificateFiles(self._write("self_signed.pem", cert.public_bytes(serialization.Encoding.PEM)),
                                self._write("self_signed-key.pem", key_pem))

    def _leaf(self, name: str, cert: Any) -> CertificateFiles:
        chain = b"".join(blob.bytes() for blob in cert.cert_chain_pems)
        return CertificateFiles(self._write(f"{name}.pem", chain),
                                self._write(f"{name}-key.pem", cert.private_key_pem.bytes()))

    def _write(self, name: str, data: bytes) -> str:
        path = os.path.join(self.folder, name)
        with open(path, "wb") as out:
            out.write(data)
        return path
