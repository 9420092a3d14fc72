"""The package's logger, ``logging.getLogger("korvelproto")``, and what it writes.

DEBUG: each connect, each reconnect and its reason, each query's end (its call, text length, rows,
batches, response bytes and time, or the class of its failure). WARNING: credentials sent in the
clear, reconnects after an error. No record holds a credential, a header value, a parameter value
or an error's text (which may quote the query): a failure is named by its class alone.
"""

import logging

logger = logging.getLogger("korvelproto")
# A library's records are the application's to show: without a handler of its own configured,
# logging would print the warnings on standard error (beside InsecureCredentialsWarning's own).
logger.addHandler(logging.NullHandler())


def log_connect(host: str, port: str, tls: bool) -> None:
    logger.debug("connected to %s:%s%s", host, port, " with TLS" if tls else "")


def log_connect_failure(host: str, port: str, error: BaseException) -> None:
    logger.debug("connect to %s:%s failed: %s", host, port, type(error).__name__)


def log_reconnect(host: str, port: str, reason: str, after_error: bool) -> None:
    if after_error:
        logger.warning("reconnecting to %s:%s after an error: %s", host, port, reason)
    else:
        logger.debug("reconnecting to %s:%s: %s", host, port, reason)


def log_insecure_credentials(host: str) -> None:
    logger.warning("credentials are sent in the clear to %s: anyone on the way can read them", host)


def log_query_end(call: str, text_length: int, rows: int, batches: int, wire_bytes: int, seconds: float,
                  complete: bool, error: BaseException | None) -> None:
    if not logger.isEnabledFor(logging.DEBUG):
        return
    counts = (call, text_length, rows, batches, wire_bytes, seconds)
    if error is not None:
        logger.debug("%s failed: text_length=%d rows=%d batches=%d bytes=%d seconds=%.3f error=%s",
                     *counts, type(error).__name__)
    else:
        logger.debug("%s %s: text_length=%d rows=%d batches=%d bytes=%d seconds=%.3f",
                     call, "ended" if complete else "closed before its end", *counts[1:])
