"""A short tour of zelto's primitives: keys, signatures, key agreement, AES, HMAC, hashing."""
from zelto import crypto
from zelto.crypto import aes, ecdhe, ecdsa, hash, hmac, p384, pbkdf2

alice = p384.generate_private_key()
bob = p384.generate_private_key()
print("P-384 keys generated; Alice's public key is", len(crypto.to_der_public(alice.public_key())), "bytes of DER")

signature = ecdsa.sign(alice, b"hello, Bob")
ecdsa.verify(alice.public_key(), b"hello, Bob", signature)
print("ECDSA-SHA384 signature of", len(signature), "bytes verified")

secret = ecdhe.exchange(alice, bob.public_key())
assert secret == ecdhe.exchange(bob, alice.public_key())
key = crypto.KDF2(secret)
print("ECDH agreed", len(secret), "bytes; KDF2 made a", len(key), "byte AES key")

iv = aes.create_iv()
ciphertext = aes.encrypt(data=b"a secret message", cipher_key=key, iv=iv)
assert aes.decrypt(data=ciphertext, cipher_key=key, iv=iv) == b"a secret message"
mac_key = hmac.generate_key()
tag = hmac.digest(mac_key, ciphertext)
hmac.verify(mac_key, ciphertext, tag)
print("AES-256-CTR round trip and HMAC-SHA384 tag of", len(tag), "bytes verified")

digest = hash.get_hash("correct horse battery staple")
assert hash.get_hash(digest) is digest
print("password digest:", digest[:16] + "...")
print("PBKDF2-HMAC-SHA384 key:", pbkdf2.create_key(digest.encode(), crypto.random(8)).hex()[:16] + "...")
