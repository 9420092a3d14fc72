"""Fault injection against the reference server (fast form of scripts/fault-sweep): the representative
multi-batch response cut and reset at every byte offset, stalled, interrupted by Ctrl-C and sent one
byte per write at sampled offsets. Every case ends in the right result or in a KorvelConnectionError with
the text of the read that found the cut, and the next query after reconnecting returns the right rows."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "reliability"))

import faults  # noqa: E402
from interrupter import Interrupter  # noqa: E402

from korvelproto.testing import ReferenceServer, TestCertificates  # noqa: E402

# (kind, offsets): cutting and resetting take milliseconds per case, so they run at every offset.
SWEEPS = [
    ("cut", faults.ALL_OFFSETS),
    ("reset", faults.ALL_OFFSETS),
    ("stall", faults.sampled_offsets(45, edges=False)),
    ("byte-per-write", faults.sampled_offsets(60)),
    ("ctrl-c", faults.sampled_offsets(120, edges=False)),
]


@pytest.fixture(scope="module")
def interrupter():
    with Interrupter() as helper:
        yield helper


@pytest.mark.parametrize("kind, offsets", SWEEPS, ids=[kind for kind, _ in SWEEPS])
def test_every_fault_ends_in_the_right_result_or_the_expected_error(server, interrupter, kind, offsets):
    tally = faults.FaultRunner(server, interrupter).run(kind, offsets)
    assert tally.problems == []
    # Every stall the server ends gives the result, Ctrl-C never; a cut only at the very end.
    assert tally.results == {"stall": tally.cases, "ctrl-c": 0}.get(kind, 1)


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    certificates = TestCertificates(tmp_path_factory.mktemp("certificates"))
    with ReferenceServer(tls=certificates.server) as server:
        yield server, certificates.ca_file


# Over TLS the bytes come through the TLS session: every cut and reset gives the texts of plain TCP.
TLS_SWEEPS = [("cut", faults.ALL_OFFSETS), ("reset", faults.sampled_offsets(7)),
              ("stall", faults.sampled_offsets(90, edges=False)), ("byte-per-write", faults.sampled_offsets(90)),
              ("ctrl-c", faults.sampled_offsets(240, edges=False))]


@pytest.mark.parametrize("kind, offsets", TLS_SWEEPS, ids=[kind for kind, _ in TLS_SWEEPS])
def test_every_fault_over_tls_ends_as_over_plain_tcp(tls_server, interrupter, kind, offsets):
    server, ca_file = tls_server
    server.clear()
    tally = faults.FaultRunner(server, interrupter, tls_ca_file=ca_file).run(kind, offsets)
    assert tally.problems == []
    assert tally.results == {"stall": tally.cases, "ctrl-c": 0}.get(kind, 1)


def test_the_predicted_errors_cover_every_read_of_the_response():
    # The sweep above is only as strong as its oracle: every reading operation is cut somewhere.
    messages = {faults.cut_message(faults.REGIONS, offset) for offset in faults.ALL_OFFSETS}
    assert messages == {None, "Connection closed during HTTP read", "Connection closed mid-response",
                        "Connection closed mid-chunk"}
