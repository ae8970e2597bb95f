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
from typing import Dict, Iterator, Optional, Set

from . import _klumo
from ._klumo import Endpoint

__all__ = ["serve", "call"]


class _Serving:
    """One reader for one endpoint in one loop, shared by serve() blocks
    and calls; the last to leave removes it. When the bus goes away the
    reader goes, and the calls that await learn why."""

    def __init__(self, loop: asyncio.AbstractEventLoop, ep: Endpoint) -> None:
        self.loop, self.ep, self.fd = loop, ep, ep.fileno()
        self.users = 0
        self.waiting: Set["asyncio.Future[None]"] = set()
        self.gone: Optional[BaseException] = None
        loop.add_reader(self.fd, self._ready)

    def _ready(self) -> None:
        try:
            # poll(0), not dispatch(): it also tells that the bus is gone.
            self.ep.poll(0)
        except _klumo.Error as e:
            self.gone = e
            self.loop.remove_reader(self.fd)
            for f in self.waiting:
                if not f.done():
                    f.set_exception(e)
            if not isinstance(e, _klumo.Closed):
                self.loop.call_exception_handler(
                    {"message": f"klumo endpoint {self.fd}: {e}", "exception": e})

    def leave(self) -> None:
        self.users -= 1
        if self.users == 0:
            del _served[self.loop][self.fd]
            if self.gone is None:
                self.loop.remove_reader(self.fd)


_served: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, Dict[int, _Serving]]" = (
    weakref.WeakKeyDictionary()
)


@contextlib.contextmanager
def _serving(ep: Endpoint, loop: asyncio.AbstractEventLoop) -> Iterator[_Serving]:
    by_fd = _served.setdefault(loop, {})
    fd = ep.fileno()
    s = by_fd.get(fd)
    if s is None or s.ep is not ep:
        s = by_fd[fd] = _Serving(loop, ep)
    s.users += 1
    try:
        yield s
    finally:
        s.leave()


@contextlib.contextmanager
def serve(ep: Endpoint, loop: Optional[asyncio.AbstractEventLoop] = None) -> Iterator[Endpoint]:
    """Dispatches ep from the loop (the running one by default) while the
    block runs: its handlers, and the replies of call(), come in there."""
    with _serving(ep, loop or asyncio.get_running_loop()):
        yield ep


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
    first, klumo.Error when the send fails or the bus goes away."""
    loop = asyncio.get_running_loop()
    came: "asyncio.Future[None]" = loop.create_future()

    def done() -> None:
        # Dispatch may run on another thread than the loop's.
        loop.call_soon_threadsafe(lambda: came.done() or came.set_result(None))

    pending = ep.start_call(dst, msg_id, payload, reply_id, done)
    try:
        with _serving(ep, loop) as s:
            if s.gone is not None:
                raise s.gone
            s.waiting.add(came)
            try:
                await asyncio.wait_for(came, timeout)
            except asyncio.TimeoutError:
                raise _klumo._error(
                    _klumo.MSG_ERR, errno.ETIMEDOUT, f"no reply {reply_id} from {dst}"
                ) from None
            finally:
                s.waiting.discard(came)
        reply = pending.reply()
        assert reply is not None
        return reply
    finally:
        pending.end()
