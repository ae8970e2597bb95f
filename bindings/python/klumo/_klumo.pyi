"""Types of klumo's C extension (libklumo's endpoints)."""

from typing import Callable, Optional, Union

Payload = Union[bytes, bytearray, memoryview]
Handler = Callable[[int, bytes, int], object]

AUTO: int
KERNEL: int
MAX_PAYLOAD: int
MSG_ERR: int
MSG_ERR_NULL: int
MSG_ERR_EXIST: int
MSG_ERR_NOMEM: int
MSG_ERR_RECV: int
MSG_ERR_TOOLONG: int
MSG_ERR_FORMAT: int
MSG_ERR_CHECKSUM: int
MSG_ERR_SYSID: int

class Error(OSError):
    """A failure of the bus."""

    code: int
    """The bus's error code, a negative MSG_ERR_*."""
    name: str
    """Its name, e.g. "MSG_ERR_TOOLONG"."""

class Timeout(Error, TimeoutError):
    """What was waited for did not come in time."""

class Closed(Error):
    """The endpoint was closed."""

def strerror(code: int) -> str:
    """A text for one of the bus's error codes."""

def _error(code: int, err: int = 0, what: Optional[str] = None) -> Error: ...

class PendingCall:
    """A call in flight, from Endpoint.start_call()."""

    def reply(self) -> Optional[bytes]:
        """The reply, or None while it has not come; raises Closed when the
        endpoint closed first, ValueError after end()."""
    def end(self) -> None:
        """Stops waiting for the reply. Idempotent."""

class Endpoint:
    """An endpoint of the bus, with the id given or one picked (AUTO)."""

    def __init__(
        self, id: int = AUTO, *, on_error: Optional[Callable[[BaseException], object]] = None
    ) -> None: ...
    @property
    def id(self) -> int:
        """The endpoint's id."""
    @property
    def backend(self) -> str:
        """'netlink' or 'sim': the bus it is on."""
    @property
    def closed(self) -> bool:
        """Whether close() was called."""
    def close(self) -> None:
        """Withdraws from the bus; calls waiting in other threads raise Closed."""
    def __enter__(self) -> "Endpoint": ...
    def __exit__(self, *exc: object) -> bool: ...
    def fileno(self) -> int:
        """The descriptor to wait on for input."""
    def dispatch(self) -> int:
        """Runs the handlers of everything pending, without waiting."""
    def poll(self, timeout: Optional[float] = None) -> int:
        """Waits for input and dispatches it; raises Error (ECONNRESET) when
        the bus went away."""
    def attach(self, msg_id: int, handler: Handler) -> None:
        """Calls handler(msg_id, payload, sender) for every message msg_id."""
    def detach(self, msg_id: int, handler: Handler) -> None:
        """Undoes attach()."""
    def send(self, msg_id: int, payload: Payload) -> None:
        """Publishes to every endpoint that handles msg_id, this one included."""
    def send_to(self, dst: int, msg_id: int, payload: Payload) -> None:
        """Sends to endpoint dst (0: the kernel)."""
    def publish(self, msg_id: int, payload: Payload) -> int:
        """Publishes and returns how many endpoints the message reached."""
    def call(
        self, dst: int, msg_id: int, payload: Payload, reply_id: int, timeout: Optional[float] = 5.0
    ) -> bytes:
        """Sends msg_id to dst and returns the first reply_id that dst sends back."""
    def start_call(
        self,
        dst: int,
        msg_id: int,
        payload: Payload,
        reply_id: int,
        done: Optional[Callable[[], object]] = None,
    ) -> PendingCall:
        """A call without waiting; its reply is taken by dispatch()."""
    def wait_handler(self, msg_id: int, timeout: Optional[float] = 5.0) -> None:
        """Waits until some endpoint handles msg_id."""
