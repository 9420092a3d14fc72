"""Test tools: an encoder of result responses and a reference server that answers the client.

Encoding: describe each batch as a list of ``Column`` objects and call ``result_response`` for a
complete HTTP response, or use the lower levels (``batch_stream``, ``data_payloads``,
``result_packets``, ``http_response``) to build raw or deliberately broken responses.
Serving: ``ReferenceServer`` answers requests on 127.0.0.1 from its own process.
The differential check (``differential``, with its cases in ``differential_cases``) reads many
responses by ``query``, ``query_arrow`` and ``stream`` in a child process and compares the answers.
"""

from .certificates import CertificateFiles, TestCertificates
from .codes import Kind, MessageType, Status, TypeCode
from .encoder import MAX_PAYLOAD, Column, batch_stream, cut_batch, data_payloads, schema_payload
from .reply import Reply
from .response import (LAST_CHUNK, OK_HEAD, Packet, chunk, end_packet, error_packet, error_response,
                       http_response, protocol_error_packet, protocol_error_response, result_packets,
                       result_response)
from .server import ReferenceServer

__all__ = [
    "CertificateFiles", "TestCertificates",
    "Column", "Kind", "LAST_CHUNK", "MAX_PAYLOAD", "MessageType", "OK_HEAD", "Packet",
    "ReferenceServer", "Reply", "Status", "TypeCode", "batch_stream", "chunk", "cut_batch",
    "data_payloads", "end_packet", "error_packet", "error_response", "http_response",
    "protocol_error_packet", "protocol_error_response", "result_packets", "result_response",
    "schema_payload",
]
