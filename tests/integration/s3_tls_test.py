#!/usr/bin/python3
"""TLS to the object store is verified: the RADOS Gateway of a real one-node
Ceph cluster answers https on loopback with a server certificate from a CA
made here with openssl. A node that trusts that CA through SSL_CERT_FILE
stores and serves through it; one that knows only the system's CAs refuses
the connection, answers 503 and says why in its status.

Run under tests/tools/with-keyring with VEX_STORAGE_NODE pointing at the
program; the cluster is started here (skipped with the reason where Ceph
cannot start).
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_cli import NodeTestCase, Phone, pair_by_qr  # noqa: E402

CEPH_S3 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "ceph-s3")
GATEWAY = {}


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def make_certificates(d):
    """A CA and a server certificate for 127.0.0.1 signed by it."""
    ca_key, ca, key, csr, crt, ext = (os.path.join(d, n) for n in
                                      ("ca.key", "ca.crt", "server.key", "server.csr", "server.crt", "ext.cnf"))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
            "-subj", "/CN=vex test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "keyUsage=digitalSignature,keyEncipherment\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
            "-days", "2", "-extfile", ext)
    return ca, crt, key


def setUpModule():
    if not shutil.which("openssl"):
        raise unittest.SkipTest("openssl is not installed")
    d = tempfile.mkdtemp(prefix="vex-ceph-tls-")
    GATEWAY["dir"] = d
    ca, crt, key = make_certificates(d)
    r = subprocess.run([CEPH_S3, "start", os.path.join(d, "ceph"), "--tls", crt, key],
                       capture_output=True, text=True, timeout=400)
    if r.returncode == 77:
        raise unittest.SkipTest("Ceph cannot start here: " + (r.stdout + r.stderr).strip()[-300:])
    if r.returncode != 0:
        raise RuntimeError("ceph-s3 start failed: " + (r.stdout + r.stderr)[-600:])
    GATEWAY.update(json.loads(r.stdout.strip().splitlines()[-1]), ca=ca)


def tearDownModule():
    d = GATEWAY.get("dir")
    if d:
        subprocess.run([CEPH_S3, "stop", os.path.join(d, "ceph")], timeout=200)
        shutil.rmtree(d, ignore_errors=True)


class TlsTest(NodeTestCase):
    def s3_env(self, **extra):
        env = self.env(AWS_ENDPOINT_URL=GATEWAY["tls_endpoint"], AWS_REGION=GATEWAY["region"],
                       AWS_ACCESS_KEY_ID=GATEWAY["access_key"], AWS_SECRET_ACCESS_KEY=GATEWAY["secret_key"])
        for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
            env.pop(name, None)
        env.update(extra)
        return env

    def status(self, node):
        node.send("status")
        _, lines = node.expect("^Устройства: ")
        return lines

    def test_trusted_ca_serves_and_an_unknown_one_is_refused(self):
        import boto3
        from botocore.config import Config
        bucket = "vex-tls-" + uuid.uuid4().hex[:10]

        # Trusting the test CA: the phone's path goes through https.
        node = self.start("--blob-store", "s3://" + bucket, env=self.s3_env(SSL_CERT_FILE=GATEWAY["ca"]))
        node.ready()
        phone = Phone(self.port, "phone-1", "A")
        pair_by_qr(node, phone)
        data = os.urandom(300000)
        digest, r = phone.put(data)
        self.assertEqual((r.status_code, r.json()), (200, {"ok": True, "size": len(data)}))
        r = phone.get(digest)
        self.assertEqual((r.status_code, hashlib.sha256(r.content).hexdigest()), (200, digest))
        self.assertFalse(any(line.startswith("хранилище S3 недоступно") for line in self.status(node)))
        self.assertEqual(node.stop(), 0, node.transcript())
        s3 = boto3.client("s3", endpoint_url=GATEWAY["tls_endpoint"], region_name=GATEWAY["region"],
                          aws_access_key_id=GATEWAY["access_key"], aws_secret_access_key=GATEWAY["secret_key"],
                          verify=GATEWAY["ca"], config=Config(s3={"addressing_style": "path"}))
        key = "users/phone-1/blobs/%s/%s/%s" % (digest[:2], digest[2:4], digest)
        self.assertEqual(s3.get_object(Bucket=bucket, Key=key)["Body"].read(), data)

        # The same node knowing only the system's CAs: the gateway's certificate is refused.
        node = self.start(env=self.s3_env())
        node.ready()
        r = phone.get(digest)
        self.assertEqual((r.status_code, r.json()["error"]), (503, "unavailable"))
        r = phone.put(b"refused without the CA")[1]
        self.assertEqual((r.status_code, r.json()["error"]), (503, "unavailable"))
        port = GATEWAY["tls_endpoint"].rsplit(":", 1)[1]
        expected = ("хранилище S3 недоступно: защищённое соединение с 127.0.0.1:%s не установлено: сертификат "
                    "сервера выдан неизвестным центром сертификации" % port)
        lines = self.status(node)
        self.assertTrue(any(line.startswith(expected) for line in lines), lines)
        self.assertEqual(node.stop(), 0, node.transcript())
        # Nothing reached the bucket while the certificate was refused.
        keys = [o["Key"] for o in s3.list_objects_v2(Bucket=bucket).get("Contents", [])]
        self.assertEqual(keys, [key])


if __name__ == "__main__":
    unittest.main()
