#include "link/link_cipher.hpp"

#include "link/link_handshake.hpp"
#include "link_crypto_testing.hpp"
#include "platform/crypto/aes_gcm.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace orvane::link {
namespace {

using namespace orvane::link::testing;
using Kind = LinkFrame::Kind;

crypto::SymmetricKey symmetricKey(std::uint8_t value) { return crypto::SymmetricKey::fromBytes(filled(32, value)); }

// Two ends of one connection: what `sender` seals, `receiver` opens.
class Cipher : public ::testing::Test {
protected:
    LinkSessionKeys senderKeys{symmetricKey(0xA1), symmetricKey(0xB2)};
    LinkSessionKeys receiverKeys{symmetricKey(0xB2), symmetricKey(0xA1)};
    LinkCipher sender{senderKeys};
    LinkCipher receiver{receiverKeys};

    // A frame sealed by the sender under a chosen counter.
    Bytes sealedAt(std::uint64_t counter, const LinkFrame& frame) const {
        return LinkCipher(senderKeys, counter, std::nullopt).seal(frame);
    }
    // A genuine box under the sender's key holding any plaintext at all.
    Bytes rawBox(std::uint64_t counter, ByteView plaintext) const {
        return crypto::AesGcm(senderKeys.send).seal(LinkCipher::nonce(counter), plaintext);
    }
};

LinkFrame ping(std::string_view text) { return LinkFrame(Kind::ping, text); }

TEST(LinkCipherNonce, IsFourZeroBytesThenTheCounterBigEndian) {
    EXPECT_EQ(LinkCipher::nonce(0), (crypto::AesGcm::Nonce{}));
    EXPECT_EQ(LinkCipher::nonce(0x0102030405060708),
              (crypto::AesGcm::Nonce{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Cipher, SealsWithCountingNoncesAndOpensEveryKindAndSize) {
    const Bytes first = sender.seal(LinkFrame(Kind::controlCapable, Bytes{}));
    ASSERT_EQ(first.size(), 29u);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 12), Bytes(12, 0));
    const Bytes second = sender.seal(ping("ping"));
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 12), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(second.size(), 4u + 29u);
    EXPECT_EQ(sender.sendCounter(), 2u);

    EXPECT_EQ(receiver.open(first), LinkFrame(Kind::controlCapable, Bytes{}));
    EXPECT_EQ(receiver.open(second), ping("ping"));
    EXPECT_EQ(receiver.highestReceived(), 1u);

    Bytes large(1 << 16);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
    for (std::uint8_t raw = 1; raw <= 17; ++raw) {
        const LinkFrame frame(*linkFrameKind(raw), raw == 5 ? large : Bytes{raw});
        EXPECT_EQ(receiver.open(sender.seal(frame)), frame);
    }
}

// Sealing in place and opening in place give the very bytes of the combined box,
// for sizes around the first whole AES block and the open's 8 KiB pieces; the
// opened payload lives in the buffer that arrived.
TEST_F(Cipher, InPlaceSealAndOpenKeepTheWireFormAndTheBuffers) {
    std::uint64_t counter = 0;
    for (const std::size_t size : {0u, 1u, 14u, 15u, 16u, 17u, 8191u, 8192u, 8193u, 8207u, 8208u, 102400u}) {
        SCOPED_TRACE(size);
        Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + size);
        Bytes plaintext{rawValue(Kind::videoFrame)};
        plaintext.insert(plaintext.end(), payload.begin(), payload.end());
        const Bytes expected = rawBox(counter++, plaintext);

        Bytes inPlace = payload;
        const auto* where = inPlace.data();
        const auto sealed = sender.sealInPlace(Kind::videoFrame, inPlace);
        EXPECT_EQ(inPlace.data(), where);
        Bytes joined(sealed.head.begin(), sealed.head.end());
        joined.insert(joined.end(), inPlace.begin(), inPlace.end());
        joined.insert(joined.end(), sealed.tag.begin(), sealed.tag.end());
        EXPECT_EQ(joined, expected);

        const auto* arrived = joined.data();
        const LinkFrame opened = receiver.open(std::move(joined));
        EXPECT_EQ(opened, LinkFrame(Kind::videoFrame, payload));
        if (size > 0) {
            EXPECT_EQ(opened.payload.data(), arrived);
        }
    }
}

TEST_F(Cipher, RefusesCountersNotAboveTheHighestAcceptedBeforeDecrypting) {
    const Bytes zero = sealedAt(0, ping("0"));
    EXPECT_EQ(receiver.open(zero), ping("0"));
    EXPECT_EQ(linkCryptoErrorOf([&] { receiver.open(zero); }), LinkCryptoError::replayedFrame());

    EXPECT_EQ(receiver.open(sealedAt(5, ping("5"))), ping("5"));
    EXPECT_EQ(linkCryptoErrorOf([&] { receiver.open(sealedAt(3, ping("3"))); }), LinkCryptoError::replayedFrame());
    EXPECT_EQ(linkCryptoErrorOf([&] { receiver.open(sealedAt(5, ping("5"))); }), LinkCryptoError::replayedFrame());
    // The counter is judged before the box: an old counter over garbage is a replay, not a forgery.
    Bytes garbage(40, 0xEE);
    const auto oldNonce = LinkCipher::nonce(4);
    std::copy(oldNonce.begin(), oldNonce.end(), garbage.begin());
    EXPECT_EQ(linkCryptoErrorOf([&] { receiver.open(garbage); }), LinkCryptoError::replayedFrame());
    EXPECT_EQ(receiver.highestReceived(), 5u);

    EXPECT_EQ(receiver.open(sealedAt(6, ping("6"))), ping("6"));
    EXPECT_EQ(receiver.highestReceived(), 6u);
}

TEST_F(Cipher, TamperedFramesFailWithoutDisturbingTheNextGenuineOne) {
    struct Row {
        const char* what;
        std::size_t offset;  // into the sealed payload of a 4-byte inner payload (33 bytes)
    };
    for (const auto& row : std::vector<Row>{
             {"nonce prefix", 0},
             {"nonce counter", 11},
             {"ciphertext kind byte", 12},
             {"ciphertext payload", 14},
             {"tag", 32},
         }) {
        SCOPED_TRACE(row.what);
        LinkCipher opener(receiverKeys);
        ASSERT_EQ(opener.open(sealedAt(0, ping("zero"))), ping("zero"));
        Bytes tampered = sealedAt(1, ping("one!"));
        tampered[row.offset] ^= 0x04;
        const LinkCipher before = opener;
        EXPECT_EQ(linkCryptoErrorOf([&] { opener.open(tampered); }), LinkCryptoError::openFailed());
        EXPECT_EQ(opener, before);
        EXPECT_EQ(opener.open(sealedAt(1, ping("one!"))), ping("one!"));
    }
}

TEST_F(Cipher, ShortEmptyAndForeignBoxesFailToOpen) {
    const Bytes genuine = sealedAt(0, ping("x"));
    struct Row {
        const char* what;
        Bytes box;
    };
    for (const auto& row : std::vector<Row>{
             {"27 bytes", Bytes(genuine.begin(), genuine.begin() + 27)},
             {"no bytes", {}},
             {"authentic but empty inside", rawBox(0, {})},
             {"sealed under the receiver's own send key", LinkCipher(receiverKeys).seal(ping("x"))},
         }) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(linkCryptoErrorOf([&] { receiver.open(row.box); }), LinkCryptoError::openFailed());
        EXPECT_EQ(receiver.highestReceived(), std::nullopt);
    }
    EXPECT_EQ(rawBox(0, {}).size(), 28u);
    EXPECT_EQ(receiver.open(genuine), ping("x"));
}

TEST_F(Cipher, UnknownInnerKindsCountAsReceived) {
    std::uint64_t counter = 0;
    for (std::uint8_t kindByte : {0, 18, 200, 255}) {
        SCOPED_TRACE(int(kindByte));
        const Bytes box = rawBox(counter, Bytes{kindByte, 'h', 'i'});
        EXPECT_EQ(linkCryptoErrorOf([&] { receiver.open(box); }), LinkCryptoError::unknownInnerKind(kindByte));
        EXPECT_EQ(receiver.highestReceived(), counter);
        EXPECT_EQ(linkCryptoErrorOf([&] { receiver.open(box); }), LinkCryptoError::replayedFrame());
        ++counter;
    }
    EXPECT_EQ(receiver.open(sealedAt(counter, ping("after"))), ping("after"));
}

TEST(LinkCipherSessionKeys, EachEndOpensWhatTheOtherSealsButNotItsOwn) {
    LinkHandshake dialer(LinkSessionKeys::Role::dialer, LinkIdentity());
    LinkHandshake listener(LinkSessionKeys::Role::listener, LinkIdentity());
    const auto atListener = listener.receiveHello(dialer.makeHello("Mac"), "Phone");
    ASSERT_TRUE(atListener.derived());
    const auto atDialer = dialer.receiveHello(*atListener.derived()->replyHello, "Mac");
    ASSERT_TRUE(atDialer.derived());

    LinkCipher mac = atDialer.derived()->cipher;
    LinkCipher phone = atListener.derived()->cipher;
    EXPECT_EQ(phone.open(mac.seal(ping("to phone"))), ping("to phone"));
    EXPECT_EQ(mac.open(phone.seal(ping("to mac"))), ping("to mac"));

    LinkCipher macAgain = atDialer.derived()->cipher;
    EXPECT_EQ(linkCryptoErrorOf([&] { macAgain.open(mac.seal(ping("echo"))); }), LinkCryptoError::openFailed());
}

TEST_F(Cipher, StopsSealingAfterTheLastCounterInsteadOfWrapping) {
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max() - 1;
    ASSERT_EQ(LinkCipher::lastSendCounter, last);
    LinkCipher nearEnd(senderKeys, last, std::nullopt);
    const Bytes lastFrame = nearEnd.seal(ping("last"));
    EXPECT_EQ(Bytes(lastFrame.begin() + 4, lastFrame.begin() + 12),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(receiver.open(lastFrame), ping("last"));

    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(linkCryptoErrorOf([&] { nearEnd.seal(ping("more")); }), LinkCryptoError::sealFailed());
        EXPECT_EQ(nearEnd.sendCounter(), std::numeric_limits<std::uint64_t>::max());
    }
}

}  // namespace
}  // namespace orvane::link
