"""Integration-account fields sealed as the vorn backend seals them."""

import base64
import hashlib
import os

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def raw_cbc(plain: bytes, key_text: str, iv: bytes) -> bytes:
    enc = Cipher(algorithms.AES(hashlib.sha256(key_text.encode()).digest()), modes.CBC(iv)).encryptor()
    return enc.update(plain) + enc.finalize()


def encrypt_field(plain: str, key_text: str, iv: bytes | None = None) -> str:
    """base64(iv + AES-256-CBC(PKCS7(utf-8))) under the SHA-256 of the key text."""
    iv = iv or os.urandom(16)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain.encode()) + padder.finalize()
    return base64.b64encode(iv + raw_cbc(padded, key_text, iv)).decode()
