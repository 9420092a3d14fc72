"""One canned answer of the reference server: the response bytes and the faults to inject."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Reply:
    """Bytes to send for one request, and how to misbehave while sending them.

    - ``one_byte_per_write``: send every byte with its own write (TCP_NODELAY is set).
    - ``close_after``: send only the first N bytes, then close the connection (FIN).
    - ``stall_after``: after N bytes stop sending until ``ReferenceServer.release()`` is called or
      ``stall_seconds`` have passed (``None`` waits for the release or the server's stop), then
      send the rest.
    - ``endless``: after the bytes (give them without the last chunk), send these bytes over and
      over, as fast as the peer takes them, until it goes away or the server stops.
    - ``reset``: end the connection after the bytes sent (all, or ``close_after``) with a reset
      (RST, SO_LINGER 0); bytes not yet taken by the peer may be dropped.

    Without ``close_after`` or ``reset`` the connection stays open for the next request.
    """

    data: bytes
    one_byte_per_write: bool = False
    close_after: int | None = None
    stall_after: int | None = None
    stall_seconds: float | None = None
    reset: bool = False
    endless: bytes | None = None
