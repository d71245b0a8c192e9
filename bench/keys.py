"""Key-management costs against their bare primitives: wallet decryption against one PBKDF2, two
threads decrypting wallets at once (the derivation must release the GIL), and sealing plus
opening container keys against the elliptic-curve work they cannot avoid. Prints a table."""
import hashlib
import os
import statistics
import threading
import time
import uuid

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec

import zelto.crypto
from zelto.crypto.container import ContainerKeys
from zelto.crypto.keys import AuthKey, DerivationKey, KeyRing
from zelto.crypto.seal import SEAL
from zelto.crypto.wallet import Wallet

PASSWORD = "bench password 1"
PASSPHRASE = "bench passphrase words"


def interleaved(fns, repeat):
    """Medians (seconds) of `repeat` timed calls of each function, taken in turn so that all see
    the same machine: shared hosts drift in speed from one second to the next."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, ts in zip(fns, times):
            start = time.perf_counter()
            fn()
            ts.append(time.perf_counter() - start)
    return [statistics.median(ts) for ts in times]


def paired(baseline, ours, repeat):
    return interleaved([baseline, ours], repeat)


def stored_wallet():
    w = Wallet(signing_key=AuthKey(), derivation_key=DerivationKey(), user_id=uuid.uuid4())
    return w.encrypt(PASSWORD, PASSPHRASE).data


def wallet_vs_pbkdf2(repeat=21):
    stored = stored_wallet()
    salt = os.urandom(8)
    secret = hashlib.sha384(PASSWORD.encode()).hexdigest().encode()
    return paired(lambda: hashlib.pbkdf2_hmac("sha384", secret, salt, 100000, 32),
                  lambda: Wallet(enc_data=stored).decrypt(PASSWORD), repeat)


def in_threads(fns):
    workers = [threading.Thread(target=fn) for fn in fns]
    for t in workers:
        t.start()
    for t in workers:
        t.join()


def threads_vs_one(repeat=11):
    """One thread decrypting one wallet against two threads decrypting two, and the same for
    hashlib's PBKDF2, which also releases the GIL: the reference shows how far two threads scale
    on this machine at all (two vCPUs may share one physical core)."""
    wallets = [stored_wallet(), stored_wallet()]

    def decrypt(i):
        return lambda: Wallet(enc_data=wallets[i]).decrypt(PASSWORD)

    def derive():
        hashlib.pbkdf2_hmac("sha384", b"secret", b"saltsalt", 100000, 32)

    return interleaved([decrypt(0), lambda: in_threads([decrypt(0), decrypt(1)]),
                        derive, lambda: in_threads([derive, derive])], repeat)


def seal_vs_primitives(repeat=300):
    def ring():
        return KeyRing(Wallet(signing_key=AuthKey(), derivation_key=DerivationKey(), user_id=uuid.uuid4()))

    sender, recipient = ring(), ring()
    keys = ContainerKeys()
    cid = uuid.uuid4()

    def seal_and_open():
        s = SEAL(container_id=cid, container_keys=keys, sender_keys=sender, recip_keys=recipient)
        s.get_container_keys(recipient, sender_keys=sender)

    sign_key = ec.generate_private_key(ec.SECP384R1())
    recip_key = ec.generate_private_key(ec.SECP384R1())
    ecdsa = ec.ECDSA(hashes.SHA384())
    data = bytes(200)

    def primitives():
        ephemeral = ec.generate_private_key(ec.SECP384R1())
        ephemeral.exchange(ec.ECDH(), recip_key.public_key())
        signature = sign_key.sign(data, ecdsa)
        sign_key.public_key().verify(signature, data, ecdsa)
        recip_key.exchange(ec.ECDH(), ephemeral.public_key())

    def primitives_and_format():
        # The same work plus what the envelope format itself asks for: the DER form of the
        # ephemeral and the sender's public keys, and the ephemeral key read back from DER.
        ephemeral = ec.generate_private_key(ec.SECP384R1())
        der = zelto.crypto.to_der_public(ephemeral.public_key())
        zelto.crypto.to_der_public(sign_key.public_key())
        ephemeral.exchange(ec.ECDH(), recip_key.public_key())
        signature = sign_key.sign(data, ecdsa)
        sign_key.public_key().verify(signature, data, ecdsa)
        recip_key.exchange(ec.ECDH(), zelto.crypto.p384.load_der_public_key(der))

    fns = [primitives, seal_and_open, primitives_and_format]
    interleaved(fns, 20)  # warm every path
    return interleaved(fns, repeat)


def main():
    rows = []
    bare, ours = wallet_vs_pbkdf2()
    rows.append(("Wallet.decrypt / PBKDF2-HMAC-SHA384 (100k, 32 B)", bare, ours, ours / bare, 1.05))
    one, two, ref_one, ref_two = threads_vs_one()
    rows.append(("two threads, two wallets / one thread, one wallet", one, two, two / one, 1.3))
    rows.append(("  (reference: the same with hashlib PBKDF2)", ref_one, ref_two, ref_two / ref_one, 1.3))
    prim, seal, floor = seal_vs_primitives()
    rows.append(("SEAL create + open / EC key gen, 2 ECDH, sign, verify", prim, seal, seal / prim, 1.2))
    rows.append(("  (reference: the same EC work + the envelope's DER keys)", prim, floor, floor / prim, 1.2))

    print(f"{'measure':<56} {'baseline':>11} {'ours':>11} {'ratio':>7} {'target':>7}")
    for name, base, value, ratio, target in rows:
        mark = "ok" if ratio <= target else "OVER"
        print(f"{name:<56} {base * 1e3:>9.2f}ms {value * 1e3:>9.2f}ms {ratio:>7.3f} {'<=' + str(target):>7} {mark}")
    print(f"(cores available: {os.cpu_count()})")


if __name__ == "__main__":
    main()
