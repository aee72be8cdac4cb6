"""Shared helpers: image decoding, validation, PNG/base64 encoding and grey resizing."""
