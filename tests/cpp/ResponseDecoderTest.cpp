// Tests of the response decoder, fed without a socket: every response whole, split at every offset,
// one byte at a time, and received into the places it names in reads of several sizes.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/ResponseDecoder.h"
#include "net/korvel_proto_client/ResultMemoryLimit.h"
#include "net/korvel_proto_common/EmbeddingBuffer.h"
#include "net/korvel_proto_common/KorvelProtoInBuf.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/LocalMemory.h"
#include "storage/dataframe/Dataframe.h"
#include "tests/cpp/BatchEncoder.h"
#include "tests/cpp/ResponseBytes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace net::proto {
namespace {

using test::bytesOf;
using test::chunk;
using test::lastChunk;
using test::okHead;
using test::packet;
using Event = ResponseDecoder::Event;

// Hands a response to a decoder: returns the pieces to feed one after the other, or (reads > 0)
// receives it through receiveBuffers in reads of at most that many bytes.
struct Feeder {
    std::string name;
    // Empty for the feeders with reads > 0. Transcript::of tests reads first and so does not call
    // it, which would throw std::bad_function_call.
    std::function<std::vector<std::string>(const std::string&)> pieces;
    size_t reads = 0;
};

// Uses the response only for its size, to choose the split points; each feeder is given the bytes
// again when it runs.
std::vector<Feeder> feeders(const std::string& bytes) {
    std::vector<Feeder> all = {
        {"whole", [](const std::string& b) { return std::vector<std::string>{b}; }},
        {"byte by byte",
         [](const std::string& b) {
             std::vector<std::string> out;
             for (char c : b) {
                 out.emplace_back(1, c);
             }
             return out;
         }},
        {"received 1", nullptr, 1},
        {"received 7", nullptr, 7},
        {"received 5000", nullptr, 5000},
    };
    // Every split point of a short response, a spread of them of a long one.
    const size_t step = std::max<size_t>(1, bytes.size() / 300);
    // Starting at 1 and stopping before the size keeps both pieces non-empty. A response of 6000
    // bytes has step 20 and is split at 1, 21, 41 and so on, 300 times.
    for (size_t at = 1; at < bytes.size(); at += step) {
        // The offset is captured by value because the feeder is called after this loop has ended.
        all.push_back({fmt::format("split at {}", at), [at](const std::string& b) {
                           return std::vector<std::string>{b.substr(0, at), b.substr(at)};
                       }});
    }
    return all;
}

// What a decoder makes of a response: "head", "batch [values of column 0]", "end <status> <text>
// <time>" and, last, the failure ("ProtocolException: <text>") or "incomplete", then what was
// left over after the end.
class Transcript {
public:
    // The capacity bounds the payload of one packet. The embedding buffer takes its recycler from
    // _mem, which therefore has to be built first.
    explicit Transcript(size_t inBufCapacity) : _inBuf(inBufCapacity), _embeddings(_mem.storageRecycler().get()) {
        _limit.start(std::nullopt);
    }

    // Runs one response through a fresh decoder and joins the noted lines with "; ". The lines and
    // the left-over count are not reset, so a Transcript serves one response only.
    std::string of(const std::string& bytes, const Feeder& feeder) {
        ResponseDecoder decoder(&_mem, &_inBuf, &_embeddings, nullptr, &_limit);
        try {
            if (feeder.reads > 0) {
                receive(decoder, bytes, feeder.reads);
            } else {
                for (const std::string& piece : feeder.pieces(bytes)) {
                    feed(decoder, piece);
                }
            }
            // Bytes taken with the last piece may hold more than one event.
            for (Event event; !decoder.ended() && (event = decoder.poll()) != Event::NeedBytes;) {
                note(decoder, event);
            }
            if (!decoder.ended()) {
                _lines.push_back("incomplete");
            }
        } catch (const FatalException& e) {
            // The more specific exceptions are caught ahead of KorvelException, so that each gets
            // its own label. A failure skips the "incomplete" line, since control leaves the try
            // block first.
            _lines.push_back(std::string("FatalException: ") + e.what());
        } catch (const AuthenticationException& e) {
            _lines.push_back(std::string("AuthenticationException: ") + e.what());
        } catch (const KorvelException& e) {
            // typeid compares the exact type, so an exception derived from ProtocolException is
            // noted as "other: " and the transcript differs.
            _lines.push_back(std::string(typeid(e) == typeid(ProtocolException) ? "ProtocolException: " : "other: ") +
                             e.what());
        }
        // Adds the bytes never handed to the decoder to those it took past the end. How they
        // divide depends on the feeder, but the sum must not.
        if (_leftOver > 0 || decoder.bytesBeyondEnd() > 0) {
            _lines.push_back(fmt::format("{} bytes beyond the end", _leftOver + decoder.bytesBeyondEnd()));
        }
        return fmt::format("{}", fmt::join(_lines, "; "));
    }

private:
    void feed(ResponseDecoder& decoder, std::string_view piece) {
        // feed may return with an event before it has used the whole piece, so the rest is offered
        // again. Once the decoder has ended, this piece and later ones are only counted as left
        // over.
        while (!piece.empty() && !decoder.ended()) {
            const auto [event, taken] = decoder.feed(piece);
            piece.remove_prefix(taken);
            note(decoder, event);
        }
        _leftOver += piece.size();
    }

    // As a socket read fills the buffers, at most `most` bytes a read.
    void receive(ResponseDecoder& decoder, std::string_view bytes, size_t most) {
        // Polls until the decoder needs bytes, since one read may complete several events, and
        // only then asks for buffers to fill.
        for (;;) {
            const Event event = decoder.poll();
            if (event != Event::NeedBytes) {
                note(decoder, event);
                if (event == Event::End) {
                    // A read may have taken bytes past the end along with the last chunk.
                    _leftOver += bytes.size();
                    return;
                }
                continue;
            }
            if (bytes.empty()) {
                // The response ran out before its end; the caller then notes "incomplete".
                return;
            }
            size_t n = 0;
            for (const iovec& target : decoder.receiveBuffers()) {
                // Bounded by the room in this buffer, the bytes remaining and what is left of this
                // read. With reads of 7 and buffers of 5 and 10 bytes, the steps are 5 and 2; any
                // further buffer gets 0.
                const size_t step = std::min({target.iov_len, bytes.size() - n, most - n});
                std::memcpy(target.iov_base, bytes.data() + n, step);
                n += step;
            }
            // With no progress the loop would never end, so the assertion leaves the function.
            ASSERT_GT(n, 0u);
            // Reported after the copy and before the next poll, so that the decoder works on bytes
            // that are really there.
            decoder.received(n);
            bytes.remove_prefix(n);
        }
    }

    void note(ResponseDecoder& decoder, Event event) {
        switch (event) {
            case Event::Head:
                _lines.push_back("head");
                break;
            case Event::Batch:
                // The values are turned into text at once, before the decoder is driven further,
                // so the transcript does not rely on the batch staying unchanged.
                _lines.push_back("batch " + values(*decoder.batch().columns));
                break;
            case Event::End:
                // A second End straight after the first adds no line, so feeders that see the
                // event a different number of times still give the same transcript.
                if (_lines.empty() || _lines.back().rfind("end", 0) != 0) {
                    const QueryOutcome& r = decoder.outcome();
                    _lines.push_back(fmt::format("end {} '{}' {}", r.status, r.errorMessage, r.time));
                }
                break;
            case Event::NeedBytes:
                break;
        }
    }

    static std::string values(const db::Dataframe& df) {
        // Covers a response that ends without a schema, where there is no column 0 to read.
        if (df.size() == 0) {
            return "[]";
        }
        // Only columns of long are supported. Another type throws std::bad_cast, which is not
        // among the exceptions caught in of() and so fails the test.
        const auto& column = dynamic_cast<const db::ColumnVector<long>&>(*df.getColumnAt(0));
        return fmt::format("[{}]", fmt::join(column.getValues(), ","));
    }

    // Declared first because members are built in this order and destroyed in reverse: _embeddings
    // is initialised from it, and it outlives the buffers below.
    db::LocalMemory _mem;
    KorvelProtoInBuf _inBuf;
    EmbeddingBuffer _embeddings;
    ResultMemoryLimit _limit;
    std::vector<std::string> _lines;
    // Bytes that were never given to the decoder because the response had already ended.
    size_t _leftOver = 0;
};

// Every feeder gives the same transcript, `expected`.
void expectTranscript(const std::string& bytes, const std::string& expected, size_t inBufCapacity = 64) {
    // The feeders are made from these very bytes, so the split points fit them. Each one gets a
    // new Transcript, because lines pile up inside it.
    for (const Feeder& feeder : feeders(bytes)) {
        SCOPED_TRACE(feeder.name);
        EXPECT_EQ(Transcript(inBufCapacity).of(bytes, feeder), expected);
    }
}

std::string longs(const std::vector<long>& values) {
    // The payload starts with a four-byte count, followed by the values. With a long of 8 bytes,
    // longs({1, 2}) makes 4 + 2 * 8 = 20 bytes.
    std::string payload = bytesOf(static_cast<uint32_t>(values.size()));
    for (long v : values) {
        payload += bytesOf(v);
    }
    return payload;
}

// The schema of a single column named n, which has to come before the DATA packets that fill it.
const std::string schemaN = packet(MessageTypes::SCHEMA, test::schemaPayload({{1, 0, "n"}}));
// The payload is the four-byte time, which reappears as the last item of the transcript's "end"
// line.
std::string end(float time) { return packet(MessageTypes::END, bytesOf(time)); }

TEST(ResponseDecoder, StatusLinesAreChecked) {
    struct Case {
        std::string head;
        std::string expected;
    };
    // The responses here have no packets, only a head and the last chunk, so the outcome keeps
    // status 0, no message and time 0.
    const std::string ok = "head; end 0 '' 0";
    // Leading zeros are accepted, and a missing code after the blank reads as 0. 2147483647 is
    // still reported as a status, while one more no longer fits and counts as malformed. Only 401
    // and 403 become an AuthenticationException; 407 stays a ProtocolException. The Content-Length
    // and Transfer-Encoding fields do not change how the body is read.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", ok},
        {"HTTP/1.1 200\r\n\r\n", ok},
        {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\n", ok},
        {"HTTP/1.1 0000200 OK\r\n\r\n", ok},
        {"HTTP/1.1 404 Not Found\r\n\r\n", "ProtocolException: Server returned HTTP 404"},
        {"HTTP/1.1 2x0 OK\r\n\r\n", "ProtocolException: Malformed HTTP status code"},
        {"HTTP/1.1 -200 OK\r\n\r\n", "ProtocolException: Malformed HTTP status code"},
        {"HTTP/1.1\r\n\r\n", "ProtocolException: Malformed HTTP response status line"},
        {"HTTP/1.1 \r\n\r\n", "ProtocolException: Server returned HTTP 0"},
        {"\r\n\r\n", "ProtocolException: Malformed HTTP response status line"},
        {"\r\nHTTP/1.1 200 OK\r\n\r\n", "ProtocolException: Malformed HTTP response status line"},
        {"HTTP/1.1 2147483647 OK\r\n\r\n", "ProtocolException: Server returned HTTP 2147483647"},
        {"HTTP/1.1 2147483648 OK\r\n\r\n", "ProtocolException: Malformed HTTP status code"},
        // Refused credentials: the status line with its reason phrase, other bytes escaped, cut at 64 bytes.
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n",
         "AuthenticationException: Server returned HTTP 401 Unauthorized"},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", "AuthenticationException: Server returned HTTP 403 Forbidden"},
        {"HTTP/1.1 401\r\n\r\n", "AuthenticationException: Server returned HTTP 401"},
        {"HTTP/1.1 0401 \r\n\r\n", "AuthenticationException: Server returned HTTP 401"},
        {"HTTP/1.1 403 Nein \x7f\xc3\xa4\"\r\n\r\n",
         "AuthenticationException: Server returned HTTP 403 Nein \\x7f\\xc3\\xa4\""},
        {"HTTP/1.1 401 " + std::string(70, 'r') + "\r\n\r\n",
         "AuthenticationException: Server returned HTTP 401 " + std::string(64, 'r')},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "ProtocolException: Server returned HTTP 407"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        expectTranscript(c.head + lastChunk(), c.expected);
    }
}

TEST(ResponseDecoder, HeadMayFillTheScratchBufferButNotOutgrowIt) {
    const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
    // Start is 24 bytes and the closing line ends are 4, so 996 bytes of padding give exactly
    // 1024. The assertion below guards this sum.
    const std::string exact = start + std::string(1024 - start.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(exact.size(), 1024u);
    expectTranscript(exact + lastChunk(), "head; end 0 '' 0");
    // Here the head is 24 + 1100 + 4 = 1128 bytes. The refusal must be the same whether the excess
    // comes in one piece or byte by byte.
    expectTranscript(start + std::string(1100, 'p') + "\r\n\r\n" + lastChunk(),
                     "ProtocolException: HTTP response headers exceed scratch capacity");
}

TEST(ResponseDecoder, PacketsMakeBatchesAndTheEndTheOutcome) {
    const std::string twoBatches = okHead() + schemaN + packet(MessageTypes::DATA, longs({1, 2})) +
                                   packet(MessageTypes::BATCH_END) + packet(MessageTypes::DATA, longs({3})) +
                                   packet(MessageTypes::BATCH_END) + end(1.5f) + lastChunk();
    expectTranscript(twoBatches, "head; batch [1,2]; batch [3]; end 0 '' 1.5");
    // Without a BATCH_END the rows still pending are delivered as a batch when END arrives, before
    // the end itself.
    expectTranscript(okHead() + schemaN + packet(MessageTypes::DATA, longs({4})) + end(2.0f) + lastChunk(),
                     "head; batch [4]; end 0 '' 2");
    // The first payload byte is the status, here 2, and the rest is the message. No batch is
    // reported, and the time stays 0 because there was no END packet.
    expectTranscript(okHead() + packet(MessageTypes::ERROR, "\x02syntax") + lastChunk(), "head; end 2 'syntax' 0");
}

TEST(ResponseDecoder, ChunkFramingIsChecked) {
    struct Case {
        std::string body;
        std::string expected;
    };
    // Five header bytes and a four-byte float make 9, the size written in the well-formed size
    // lines below.
    const std::string endPacket = test::packetBytes(MessageTypes::END, bytesOf(1.0f));
    // An END without rows still gives an empty batch. The size line's CR LF is checked before its
    // digits, so "9" with an early line end is reported as a missing CRLF, not as a bad character.
    // The size FFFFFFFF is refused from the line alone, with no payload sent. In the last case a
    // chunk of 4 bytes cannot hold the 5-byte packet header.
    const Case cases[] = {
        {"00000009\r\n" + endPacket + "\r\n" + lastChunk(), "head; batch []; end 0 '' 1"},
        {"0000000a\r\n" + endPacket + "x\r\n" + lastChunk(),
         "head; ProtocolException: Proto header dataLen does not match chunk payload size"},
        {"0000000G\r\n", "head; ProtocolException: Invalid character in chunk size line"},
        {" 0000009\r\n", "head; ProtocolException: Invalid character in chunk size line"},
        {"0x000009\r\n", "head; ProtocolException: Invalid character in chunk size line"},
        // A short line is not recognised as one: ten bytes are read regardless.
        {"9\r\n" + endPacket, "head; ProtocolException: Malformed chunk size line: expected CRLF after hex digits"},
        {"00000009;x" + endPacket, "head; ProtocolException: Malformed chunk size line: expected CRLF after hex digits"},
        {"FFFFFFFF\r\n", "head; ProtocolException: Server proto payload exceeds client inbuf capacity"},
        {"00000009\n\r" + endPacket, "head; ProtocolException: Malformed chunk size line: expected CRLF after hex digits"},
        {"00000009\r\n" + endPacket + "\n\r", "head; ProtocolException: Expected CRLF between chunks"},
        {"00000000\r\nxy", "head; ProtocolException: Expected CRLF between chunks"},
        {"00000004\r\nabcd\r\n", "head; FatalException: Internal Error: The assertion 'chunkSize >= "
                                 "ProtoHeader::wireSize()' failed at net/korvel_proto_client/ResponseDecoder.cpp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        for (const Feeder& feeder : feeders(okHead() + c.body)) {
            SCOPED_TRACE(feeder.name);
            const std::string got = Transcript(64).of(okHead() + c.body, feeder);
            // Compares only the start, because the assertion's message goes on after the path
            // given in the table.
            EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
        }
    }
}

TEST(ResponseDecoder, PayloadsUpToTheInputBufferAreAcceptedAndLargerOnesRefused) {
    // Exactly the default capacity of 64. The chunk itself is 69 bytes, so the packet header does
    // not count towards the limit; the payload of 65 below is refused.
    const std::string full = okHead() + packet(MessageTypes::PROTOCOL_ERROR, std::string(64, 'x'));
    expectTranscript(full, "head; ProtocolException: Protocol error from server: " + std::string(64, 'x'));
    expectTranscript(okHead() + packet(MessageTypes::PROTOCOL_ERROR, std::string(65, 'x')),
                     "head; ProtocolException: Server proto payload exceeds client inbuf capacity");
}

TEST(ResponseDecoder, LongRunsOfValuesArriveWhereverThePacketsAreCut) {
    // Payloads large enough that their values are received straight into the column, with the
    // column continued from one packet into the next.
    std::vector<long> values(3000);
    for (size_t i = 0; i < values.size(); ++i) {
        // The values 1, 8, 15 and so on all differ, so a lost, repeated or shifted run shows up in
        // the transcript.
        values[i] = static_cast<long>(i * 7 + 1);
    }
    db::ColumnVector<long> column;
    column.getValues() = values;
    std::string data;
    for (const std::string& payload : test::encodeBatch({&column}, 9000).payloads) {
        // Each payload becomes a packet in a chunk of its own, with a single BATCH_END after the
        // last, so all of them must join into one batch.
        data += packet(MessageTypes::DATA, payload);
    }
    const std::string response = okHead() + schemaN + data + packet(MessageTypes::BATCH_END) + end(0.5f) + lastChunk();
    // The default capacity of 64 would refuse these payloads, so 65536 is passed.
    expectTranscript(response, fmt::format("head; batch [{}]; end 0 '' 0.5", fmt::join(values, ",")), 1 << 16);
}

TEST(ResponseDecoder, BytesAfterTheLastChunkAreLeftAndCounted) {
    // The text after the last chunk is 15 characters and CR LF, hence 17. It looks like another
    // response but must not be decoded as one.
    expectTranscript(okHead() + end(1.0f) + lastChunk() + "HTTP/1.1 200 OK\r\n",
                     "head; batch []; end 0 '' 1; 17 bytes beyond the end");
}

TEST(ResponseDecoder, ACutResponseIsIncompleteAndAFailedOneStaysFailed) {
    // Only four of the size line's ten bytes arrive. Running out of input is no error to the
    // decoder, which just keeps asking for bytes.
    expectTranscript(okHead() + schemaN + "0000", "head; incomplete");
    db::LocalMemory mem;
    KorvelProtoInBuf inBuf(64);
    EmbeddingBuffer embeddings(mem.storageRecycler().get());
    ResultMemoryLimit limit;
    // Uses a decoder directly, because Transcript stops at the first exception and could not show
    // what a later call does.
    ResponseDecoder decoder(&mem, &inBuf, &embeddings, nullptr, &limit);
    const std::string bad = "HTTP/1.1 500 Oops\r\n\r\n";
    EXPECT_THROW(decoder.feed(bad), ProtocolException);
    try {
        // The second call must throw as well, with a general text in place of the first failure's
        // message about the status.
        decoder.poll();
        FAIL() << "a failed decoder polled again";
    } catch (const ProtocolException& e) {
        EXPECT_STREQ(e.what(), "The response could not be read to its end");
    }
}

}  // namespace
}  // namespace net::proto
