"""klumo with asyncio: endpoints served by the running loop, and calls that
await their reply.

    async def main():
        ep = klumo.Endpoint()
        with klumo.aio.serve(ep):
            ep.attach(200, on_200)          # handlers run in the loop
            reply = await klumo.aio.call(ep, klumo.KERNEL, 100, b"hi", 101)

The reply is taken by the endpoint's own dispatch, as libklumo's calls
are; nothing here decides what a reply is.
"""

from __future__ import annotations

import asyncio
import contextlib
import errno
import weakref
from typing import Dict, Iterator, Optional

from . import _klumo
from ._klumo import Endpoint

__all__ = ["serve", "call"]

# Readers added per loop, counted by descriptor: serve() blocks and calls
# share one, and the last to leave removes it.
_served: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, Dict[int, int]]" = (
    weakref.WeakKeyDictionary()
)


@contextlib.contextmanager
def serve(ep: Endpoint, loop: Optional[asyncio.AbstractEventLoop] = None) -> Iterator[Endpoint]:
    """Dispatches ep from the loop (the running one by default) while the
    block runs: its handlers, and the replies of call(), come in there."""
    loop = loop or asyncio.get_running_loop()
    fd = ep.fileno()
    counts = _served.setdefault(loop, {})
    if counts.get(fd, 0) == 0:
        loop.add_reader(fd, ep.dispatch)
    counts[fd] = counts.get(fd, 0) + 1
    try:
        yield ep
    finally:
        counts[fd] -= 1
        if counts[fd] == 0:
            del counts[fd]
            loop.remove_reader(fd)


async def call(
    ep: Endpoint,
    dst: int,
    msg_id: int,
    payload: bytes,
    reply_id: int,
    timeout: Optional[float] = 5.0,
) -> bytes:
    """Sends msg_id to dst and returns the first reply_id that dst sends
    back, without blocking the loop. Raises klumo.Timeout when timeout
    seconds pass (None: no limit), klumo.Closed when the endpoint closes
    first, klumo.Error when the send fails."""
    loop = asyncio.get_running_loop()
    came = loop.create_future()

    def done() -> None:
        # Dispatch may run on another thread than the loop's.
        loop.call_soon_threadsafe(lambda: came.done() or came.set_result(None))

    pending = ep.start_call(dst, msg_id, payload, reply_id, done)
    try:
        with serve(ep, loop):
            try:
                await asyncio.wait_for(came, timeout)
            except asyncio.TimeoutError:
                raise _klumo._error(
                    _klumo.MSG_ERR, errno.ETIMEDOUT, f"no reply {reply_id} from {dst}"
                ) from None
        reply = pending.reply()
        assert reply is not None
        return reply
    finally:
        pending.end()
