"""Integration-account fields sealed as the vorn backend seals them, for the
demo's stand-in backends."""

import base64
import hashlib
import os


def seal(text: str, key_text: str) -> str:
    """base64(iv + AES-256-CBC(PKCS7(text))) under the SHA-256 of the key text."""
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    data = padder.update(text.encode()) + padder.finalize()
    enc = Cipher(algorithms.AES(hashlib.sha256(key_text.encode()).digest()), modes.CBC(iv)).encryptor()
    return base64.b64encode(iv + enc.update(data) + enc.finalize()).decode()
