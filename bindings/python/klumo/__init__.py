"""The klumo message bus from Python: endpoints of libklumo.

An endpoint joins the bus on opening and leaves it on close()::

    import klumo

    with klumo.Endpoint() as ep:
        reply = ep.call(klumo.KERNEL, 100, b"hello", 101, timeout=1.0)

Handlers run inside dispatch() (or inside a waiting call), on the thread
that makes it. For an event loop, wait on ep.fileno() and call
ep.dispatch() when it is readable; klumo.aio does that for asyncio.
"""

from ._klumo import (
    AUTO,
    KERNEL,
    MAX_PAYLOAD,
    MSG_ERR,
    MSG_ERR_CHECKSUM,
    MSG_ERR_EXIST,
    MSG_ERR_FORMAT,
    MSG_ERR_NOMEM,
    MSG_ERR_NULL,
    MSG_ERR_RECV,
    MSG_ERR_SYSID,
    MSG_ERR_TOOLONG,
    Closed,
    Endpoint,
    Error,
    PendingCall,
    Timeout,
    strerror,
)

__all__ = [
    "AUTO",
    "KERNEL",
    "MAX_PAYLOAD",
    "MSG_ERR",
    "MSG_ERR_CHECKSUM",
    "MSG_ERR_EXIST",
    "MSG_ERR_FORMAT",
    "MSG_ERR_NOMEM",
    "MSG_ERR_NULL",
    "MSG_ERR_RECV",
    "MSG_ERR_SYSID",
    "MSG_ERR_TOOLONG",
    "Closed",
    "Endpoint",
    "Error",
    "PendingCall",
    "Timeout",
    "strerror",
]
