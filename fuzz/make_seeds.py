#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/.

Hand-made messages and ssh-keygen's key files always; with --capture (root, OpenSSH's sshd and python3's
cryptography needed) also the server's side of real key exchanges with a
throwaway sshd: identification, KEXINIT, KEX_ECDH_REPLY and NEWKEYS, and the
host-key blobs with signatures that verify over the exchange hash."""
import hashlib, os, socket, struct, subprocess, sys, tempfile, time

here = os.path.dirname(os.path.abspath(__file__))
corpus = os.path.join(here, "corpus")


def u32(v): return struct.pack(">I", v)
def u64(v): return struct.pack(">Q", v)
def string(b): return u32(len(b)) + b
def namelist(names): return string(b",".join(names))
def chunk(b): return struct.pack(">H", len(b)) + b
def mpint(n):
    if n == 0: return string(b"")
    b = n.to_bytes((n.bit_length() + 8) // 8, "big")
    return string(b)


def packet(payload, block=8):
    pad = block - (5 + len(payload)) % block
    if pad < 4: pad += block
    return u32(1 + len(payload) + pad) + bytes([pad]) + payload + b"\0" * pad


def kexinit(kex=(b"curve25519-sha256", b"kex-strict-s-v00@openssh.com"), hostkey=(b"ssh-ed25519",),
            cipher=(b"aes128-ctr",), mac=(b"hmac-sha2-256",)):
    return (bytes([20]) + b"\x11" * 16 + namelist(kex) + namelist(hostkey) + namelist(cipher) * 2
            + namelist(mac) * 2 + namelist([b"none"]) * 2 + namelist([]) * 2 + b"\0" + u32(0))


def write(target, name, data):
    d = os.path.join(corpus, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def sftp_packet(body): return u32(len(body)) + body
def attrs_full():
    return (u32(0x8000000F) + u64(1234) + u32(1000) + u32(1000) + u32(0o100644) + u32(1) + u32(2)
            + u32(1) + string(b"ext@x") + string(b"v"))


def handmade():
    ident = b"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n"
    write("transport", "ident_kexinit", b"\0" + ident + packet(kexinit()))
    write("transport", "banner_lines", b"\x02" + b"hello\r\nwelcome\r\n" + ident + packet(kexinit(kex=(b"ecdh-sha2-nistp256",))))
    write("transport", "ignore_then_kexinit", b"\0" + ident + packet(bytes([2]) + string(b"x"))
          + packet(kexinit(kex=(b"diffie-hellman-group14-sha256",))))
    write("transport", "disconnect", b"\0" + ident + packet(bytes([1]) + u32(11) + string(b"bye") + string(b"")))

    # Keyless packets; with mode 0x41 and up the chunks are sealed with the fixed keys.
    write("packet_decoder", "plain", b"\0\x10" + packet(kexinit()) + packet(bytes([21])))
    for mode in (0x41, 0x43, 0x59, 0x69, 0x5b):
        write("packet_decoder", "sealed_%02x" % mode, bytes([mode, 3]) + chunk(packet(bytes([5]) + string(b"ssh-userauth"), 16))
              + chunk(packet(bytes([2]) + string(b"pad"), 16)))

    write("reader", "kexinit", b"\x01" + kexinit())
    write("reader", "ops", b"\0" + chunk(bytes([0, 1, 2, 3, 4, 5, 6, 7 | (4 << 3)]))
          + b"\x07\x01" + u32(9) + u64(10) + string(b"abc") + namelist([b"a", b"b"]) + mpint(2**70) + b"rest")

    # KEX replies: fixed groups and ECDH (random values), and a group-exchange group then reply.
    p2048 = (1 << 2047) | 0x1F  # odd, 2048 bits
    for i in range(10):
        write("kex", "reply_%d" % i, bytes([i]) + chunk(bytes([31]) + string(b"\0\0\0\x0bssh-ed25519" + string(b"k" * 32))
              + string(b"\x04" + b"\x11" * 64 if i in (2, 3, 4) else b"\x22" * 32) + string(b"sig")))
    for i in (5, 8):
        write("kex", "gex_%d" % i, bytes([i]) + chunk(bytes([31]) + mpint(p2048) + mpint(2))
              + chunk(bytes([33]) + string(b"key") + mpint(12345) + string(b"sig")))

    write("host_key", "ed25519_shape", b"\0" + chunk(string(b"ssh-ed25519") + string(b"k" * 32))
          + chunk(string(b"ssh-ed25519") + string(b"s" * 64)) + b"data")

    # Client: mode 0 before authentication, 1 after (channel 0 open, remote id 100; channel 1 opening).
    write("client", "auth_failure_then_success", b"\0" + chunk(bytes([6])) + chunk(bytes([53]) + string(b"banner") + string(b""))
          + chunk(bytes([51]) + namelist([b"publickey", b"password"]) + b"\0") + chunk(bytes([52])))
    write("client", "passwd_changereq", b"\0" + chunk(bytes([6])) + chunk(bytes([60]) + string(b"change") + string(b"")))
    write("client", "channel_messages", b"\x01"
          + chunk(bytes([80]) + string(b"hostkeys-00@openssh.com") + b"\x01")
          + chunk(bytes([81]))
          + chunk(bytes([90]) + string(b"x11") + u32(5) + u32(1000) + u32(100))
          + chunk(bytes([91]) + u32(1) + u32(200) + u32(1 << 20) + u32(32768))
          + chunk(bytes([93]) + u32(0) + u32(5000))
          + chunk(bytes([94]) + u32(0) + string(b"hello"))
          + chunk(bytes([95]) + u32(0) + u32(1) + string(b"err"))
          + chunk(bytes([98]) + u32(0) + string(b"exit-status") + b"\x01" + u32(0))
          + chunk(bytes([99]) + u32(0)) + chunk(bytes([100]) + u32(0))
          + chunk(bytes([96]) + u32(0)) + chunk(bytes([97]) + u32(0)))
    write("client", "open_failure", b"\x01" + chunk(bytes([92]) + u32(1) + u32(2) + string(b"no") + string(b"")))

    # SFTP: mode 1 sends VERSION first; ids 0-4 are OPENDIR, OPEN, MKDIR, WRITE, CLOSE;
    # after the HANDLE for id 0, READDIR is id 5, then 6, then CLOSE of the dir handle 7.
    status_ok = lambda i: sftp_packet(bytes([101]) + u32(i) + u32(0) + string(b"OK") + string(b""))
    name = sftp_packet(bytes([104]) + u32(5) + u32(2) + string(b"a.txt") + string(b"-rw a.txt") + attrs_full()
                       + string(b"b") + string(b"") + u32(0))
    write("sftp", "full_session", b"\x01" + chunk(sftp_packet(bytes([102]) + u32(0) + string(b"dirhandle")))
          + chunk(sftp_packet(bytes([102]) + u32(1) + string(b"filehandle")))
          + chunk(status_ok(2)) + chunk(status_ok(3)) + chunk(status_ok(4)) + chunk(name)
          + chunk(sftp_packet(bytes([101]) + u32(6) + u32(1) + string(b"EOF") + string(b""))) + chunk(status_ok(7)))
    write("sftp", "version_in_data", b"\0" + chunk(sftp_packet(bytes([2]) + u32(3) + string(b"ext") + string(b"1"))
          + sftp_packet(bytes([101]) + u32(1) + u32(4) + string(b"Failure") + string(b"en"))))
    write("sftp", "status_for_handle", b"\x01" + chunk(status_ok(0)) + chunk(sftp_packet(bytes([101]) + u32(1) + u32(3)
          + string(b"Permission denied") + string(b""))) + chunk(sftp_packet(bytes([105]) + u32(2) + attrs_full())))
    write("sftp", "split_packet", b"\x01" + chunk(sftp_packet(bytes([102]) + u32(0) + string(b"h"))[:5])
          + chunk(sftp_packet(bytes([102]) + u32(0) + string(b"h"))[5:]) + chunk(name))

    write("sanitize_name", "utf8", b"\0" + "Foto de la playa (1) ñandú.JPG".encode())
    write("sanitize_name", "utf16", b"\x01" + "..Été/ 😀 x.tar.gz__".encode("utf-16-le"))

    # Agent replies: mode 0 identities answers, 1 sign responses, cut into chunks.
    ed_blob = string(b"ssh-ed25519") + string(b"k" * 32)
    ecdsa_blob = string(b"ecdsa-sha2-nistp256") + string(b"nistp256") + string(b"\x04" + b"\x11" * 64)
    ids = bytes([12]) + u32(2) + string(ed_blob) + string(b"me@host") + string(ecdsa_blob) + string("clé".encode())
    write("agent_reply", "identities_split", b"\0" + chunk(string(ids)[:7]) + chunk(string(ids)[7:]))
    write("agent_reply", "identities_then_failure", b"\0" + chunk(string(ids) + string(b"\x05")))
    write("agent_reply", "identities_empty", b"\0" + chunk(string(bytes([12]) + u32(0))))
    sig = bytes([14]) + string(string(b"rsa-sha2-512") + string(b"s" * 256))
    write("agent_reply", "sign_response", b"\x01" + chunk(string(sig)))
    write("agent_reply", "sign_failure", b"\x01" + chunk(string(b"\x05")))


def private_keys():
    """Key files as ssh-keygen writes them; the selector's bit 0 gives the
    target's passphrase, "fuzz pass" (few rounds: the target allows two)."""
    with tempfile.TemporaryDirectory() as tmp:
        for name, args, pw in (("ed25519", ["-t", "ed25519"], False),
                               ("ecdsa256", ["-t", "ecdsa", "-b", "256"], False),
                               ("rsa1024_pem", ["-t", "rsa", "-b", "1024", "-m", "PEM"], False),
                               ("ed25519_aes256ctr", ["-t", "ed25519", "-a", "1"], True),
                               ("ed25519_gcm", ["-t", "ed25519", "-a", "2", "-Z", "aes256-gcm@openssh.com"], True),
                               ("ed25519_chacha", ["-t", "ed25519", "-a", "1", "-Z", "chacha20-poly1305@openssh.com"], True),
                               ("ecdsa384_pkcs8", ["-t", "ecdsa", "-b", "384", "-m", "PKCS8"], True)):
            path = os.path.join(tmp, name)
            subprocess.run(["ssh-keygen", "-q", "-C", "seed", "-N", "fuzz pass" if pw else "", "-f", path] + args,
                           check=True)
            with open(path, "rb") as f:
                write("private_key", name, (b"\x01" if pw else b"\0") + f.read())
            if name == "ed25519":
                with open(path + ".pub", "rb") as f:
                    write("private_key", "public_line", b"\0" + f.read())


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b: raise EOFError
        out += b
    return out


def capture_one(port, hostkey_alg):
    from cryptography.hazmat.primitives.asymmetric import x25519
    from cryptography.hazmat.primitives import serialization
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    v_c = b"SSH-2.0-Corvane_seed"
    s.sendall(v_c + b"\r\n")
    raw = b""
    while b"\n" not in raw:
        raw += s.recv(1)
    v_s = raw.rstrip(b"\r\n")
    i_c = kexinit(kex=(b"curve25519-sha256",), hostkey=(hostkey_alg,))
    s.sendall(packet(i_c))
    packets = []
    def read_packet():
        head = recv_exact(s, 4)
        rest = recv_exact(s, struct.unpack(">I", head)[0])
        packets.append(head + rest)
        return rest[1:len(rest) - rest[0]]
    i_s = read_packet()
    priv = x25519.X25519PrivateKey.generate()
    q_c = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    s.sendall(packet(bytes([30]) + string(q_c)))
    reply = read_packet()
    newkeys = read_packet()
    s.close()
    pos = 1
    def take():
        nonlocal pos
        n = struct.unpack(">I", reply[pos:pos + 4])[0]
        v = reply[pos + 4:pos + 4 + n]
        pos += 4 + n
        return v
    k_s, q_s, sig = take(), take(), take()
    k = int.from_bytes(priv.exchange(x25519.X25519PublicKey.from_public_bytes(q_s)), "big")
    h = hashlib.sha256(string(v_c) + string(v_s) + string(i_c) + string(i_s) + string(k_s)
                       + string(q_c) + string(q_s) + mpint(k)).digest()
    assert newkeys == bytes([21])
    return raw + b"".join(packets), reply, k_s, sig, h


def capture():
    algs = [b"ssh-ed25519", b"rsa-sha2-512", b"rsa-sha2-256", b"ssh-rsa",
            b"ecdsa-sha2-nistp521", b"ecdsa-sha2-nistp384", b"ecdsa-sha2-nistp256"]
    with tempfile.TemporaryDirectory() as tmp:
        keys = []
        for kind, bits in (("ed25519", None), ("rsa", "2048"), ("ecdsa", "521"), ("ecdsa", "384"), ("ecdsa", "256")):
            path = os.path.join(tmp, "host_%s_%s" % (kind, bits))
            subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", kind] + (["-b", bits] if bits else []) + ["-f", path], check=True)
            keys.append(path)
        os.makedirs("/run/sshd", exist_ok=True)
        port = 22000 + os.getpid() % 1000
        opts = ["-o", "PidFile=none", "-o", "HostKeyAlgorithms=" + ",".join(a.decode() for a in algs)]
        for k in keys:
            opts += ["-o", "HostKey=" + k]
        sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", "/dev/null", "-p", str(port)] + opts,
                                stderr=subprocess.DEVNULL)
        try:
            time.sleep(1)
            for idx, alg in enumerate(algs):
                stream, reply, k_s, sig, h = capture_one(port, alg)
                tag = alg.decode().replace("@", "_")
                write("transport", "sshd_" + tag, b"\0" + stream)
                write("transport", "sshd_pieces_" + tag, b"\x05" + stream)
                write("kex", "sshd_curve25519_" + tag, b"\0" + chunk(reply))
                write("host_key", "sshd_" + tag, bytes([idx]) + chunk(k_s) + chunk(sig) + h)
        finally:
            sshd.terminate()
            sshd.wait()


if __name__ == "__main__":
    handmade()
    private_keys()
    if "--capture" in sys.argv:
        capture()
