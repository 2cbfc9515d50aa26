"""The SHA-256 digests that the release records, pins and compares, worked
out one way."""
import hashlib


def sha256_of(path):
    """The hex SHA-256 of the file at `path`, read in blocks."""
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        while chunk := source.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def sha256_of_text(text):
    """The hex SHA-256 of `text` as UTF-8, as it is written."""
    return hashlib.sha256(text.encode("utf-8")).hexdigest()
