#!/usr/bin/env python3
"""Writes the seed inputs of the SSH fuzz targets into tests/ssh/fuzz/corpus/.

Seeds are well-formed starting points: a key exchange reply that offers one of the
transport target's trusted host keys, a login followed by connection messages, and
host keys with signatures that verify (made with throwaway keys from ssh-keygen).
Run it again only to change the seeds; the files it writes are checked in.
"""
import base64
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

# The public halves of the host keys fuzz_transport.cpp trusts.
TRUSTED = {
    "ssh-ed25519": "AAAAC3NzaC1lZDI1NTE5AAAAIM8IGWk2Hgbzi7ieZSR4cxmCh9RCZttGDLw4dCv5xnUs",
    "ecdsa-sha2-nistp256": "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBCYasin4tUCLm5yS"
    "3wVl8BlMbh/daZcOYoBJ3WevQWZvLy0M9T3GMa68Gbegm2fVvgWdYmPEuM17lHbgLOJCn4k=",
}


def u32(n):
    return struct.pack(">I", n)


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def namelist(names):
    return string(",".join(names))


def framed(messages):
    """[u16 length][message] for each message."""
    return b"".join(struct.pack(">H", len(m)) + m for m in messages)


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def kexinit(kex, host_key):
    return (bytes([20]) + bytes(range(16)) + namelist([kex, "kex-strict-s-v00@openssh.com"]) +
            namelist([host_key]) + namelist(["aes128-gcm@openssh.com"]) * 2 +
            namelist(["hmac-sha2-256"]) * 2 + namelist(["none"]) * 2 + namelist([]) * 2 +
            b"\x00" + u32(0))


def transport_seeds():
    # Any point on the curve serves as the server's ephemeral key: the trusted ECDSA
    # key's own point (the last 65 bytes of its blob) is one.
    p256_point = base64.b64decode(TRUSTED["ecdsa-sha2-nistp256"])[-65:]
    for key_type, blob64 in TRUSTED.items():
        blob = base64.b64decode(blob64)
        for kex, ephemeral in (("curve25519-sha256", bytes(range(1, 33))),
                               ("ecdh-sha2-nistp256", p256_point)):
            signature = string(key_type) + string(bytes(64))
            reply = bytes([31]) + string(blob) + string(ephemeral) + string(signature)
            # The first byte selects framed mode (even).
            write("fuzz_transport", f"reply_{key_type}_{kex}",
                  b"\x00" + framed([kexinit(kex, key_type), reply, bytes([21])]))


def connection_seeds():
    login = [bytes([6]) + string("ssh-userauth"), bytes([52])]
    audit_open = bytes([90]) + string("audit") + u32(7) + u32(1 << 20) + u32(32 * 1024)
    forwarded = (bytes([90]) + string("forwarded-tcpip") + u32(8) + u32(1 << 20) +
                 u32(32 * 1024) + string("127.0.0.1") + u32(4000) + string("198.51.100.7") +
                 u32(50000))
    on_channel = lambda kind, rest=b"": bytes([kind]) + u32(0) + rest
    event = b'{"database_user":"ann","database_name":"shop","query":"SELECT 1"}'
    write("fuzz_connection", "login_then_audit", framed(login + [
        bytes([80]) + string("hostkeys-00@openssh.com") + b"\x00" + string(b"\x00" * 8),
        audit_open,
        bytes([80]) + string("keepalive@vorn") + b"\x01",
        on_channel(98, string("on-query") + b"\x00" + event),
        on_channel(98, string("on-session-end") + b"\x01" + b"{}"),
        on_channel(96),
        on_channel(97),
    ]))
    write("fuzz_connection", "login_then_forward", framed(login + [
        forwarded,
        bytes([80]) + string("tunnel-terminate@vorn") + b"\x01" + string("deleted"),
        on_channel(94, string(b"GET / HTTP/1.1\r\n\r\n")),
        on_channel(93, u32(4096)),
        on_channel(97),
    ]))
    write("fuzz_connection", "banner_failure_success", framed([
        bytes([6]) + string("ssh-userauth"),
        bytes([53]) + string("Welcome\r\n") + string(""),
        bytes([51]) + namelist(["password"]) + b"\x00",
        bytes([52]),
        bytes([80]) + string("session-expiring@vorn") + b"\x01" + u32(300),
    ]))
    write("fuzz_connection", "refused", framed([
        bytes([6]) + string("ssh-userauth"),
        bytes([51]) + namelist(["publickey"]) + b"\x00",
    ]))


def host_key_seeds():
    algorithms = ["ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                  "ecdsa-sha2-nistp521", "ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"]
    with tempfile.TemporaryDirectory() as tmp:
        for kind, bits, algorithm in (("ed25519", None, "ssh-ed25519"),
                                      ("ecdsa", "256", "ecdsa-sha2-nistp256"),
                                      ("ecdsa", "384", "ecdsa-sha2-nistp384"),
                                      ("ecdsa", "521", "ecdsa-sha2-nistp521"),
                                      ("rsa", "2048", "rsa-sha2-512")):
            key = os.path.join(tmp, f"{kind}{bits or ''}")
            cmd = ["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", "", "-f", key]
            if bits:
                cmd += ["-b", bits]
            subprocess.run(cmd, check=True)
            message = os.path.join(tmp, f"message-{algorithm}")
            with open(message, "wb") as f:
                f.write(b"exchange hash")
            subprocess.run(["ssh-keygen", "-q", "-Y", "sign", "-n", "fuzz", "-f", key, message],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            armored = open(message + ".sig").read().splitlines()
            sshsig = base64.b64decode("".join(armored[1:-1]))
            # SSHSIG: magic, version, public key, namespace, reserved, hash, signature.
            pos = 10
            fields = []
            for _ in range(5):
                n = struct.unpack(">I", sshsig[pos:pos + 4])[0]
                fields.append(sshsig[pos + 4:pos + 4 + n])
                pos += 4 + n
            public, namespace, reserved, hash_name, signature = fields
            digest = subprocess.run(["openssl", "dgst", "-" + hash_name.decode(), "-binary",
                                     message], check=True, capture_output=True).stdout
            signed = (b"SSHSIG" + string(namespace) + string(reserved) + string(hash_name) +
                      string(digest))
            index = algorithms.index(algorithm)
            body = (bytes([index]) + struct.pack(">H", len(public)) + public +
                    struct.pack(">H", len(signature)) + signature)
            write("fuzz_host_key", f"valid_{algorithm}", body + signed)
            pub_line = open(key + ".pub", "rb").read()
            write("fuzz_host_key", f"authorized_{algorithm}", body + pub_line)


if __name__ == "__main__":
    transport_seeds()
    connection_seeds()
    host_key_seeds()
