#include "platform/crypto/aes_gcm.hpp"

#include "platform/crypto/openssl_failure.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <string>

namespace orvane::platform::crypto {

namespace {

// EVP's update calls take int lengths.
constexpr std::size_t maxUpdate = std::size_t{1} << 30;

[[noreturn]] void libraryFailure(const char* what) {
    detail::throwOpenSslFailure(CryptoError::Kind::libraryFailure, what);
}

void encryptPiece(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out) {
    while (!in.empty()) {
        const std::size_t chunk = std::min(in.size(), maxUpdate);
        int written = 0;
        if (EVP_EncryptUpdate(ctx, out, &written, in.data(), static_cast<int>(chunk)) != 1 ||
            static_cast<std::size_t>(written) != chunk) {
            libraryFailure("AES-GCM seal failed");
        }
        in = in.subspan(chunk);
        out += chunk;
    }
}

void decryptPiece(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out) {
    while (!in.empty()) {
        const std::size_t chunk = std::min(in.size(), maxUpdate);
        int written = 0;
        if (EVP_DecryptUpdate(ctx, out, &written, in.data(), static_cast<int>(chunk)) != 1 ||
            static_cast<std::size_t>(written) != chunk) {
            libraryFailure("AES-GCM open failed");
        }
        in = in.subspan(chunk);
        out += chunk;
    }
}

}  // namespace

void AesGcm::ContextFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

AesGcm::AesGcm(const SymmetricKey& key) : key_(key) {}
AesGcm::AesGcm(const AesGcm& other) : key_(other.key_) {}
AesGcm& AesGcm::operator=(const AesGcm& other) {
    if (this != &other) {
        key_ = other.key_;
        encrypt_.reset();
        decrypt_.reset();
    }
    return *this;
}
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;  // EVP_CIPHER_CTX_free wipes the key schedule

EVP_CIPHER_CTX* AesGcm::context(Context& slot, bool encrypt) {
    if (!slot) {
        Context ctx(EVP_CIPHER_CTX_new());
        if (!ctx) libraryFailure("AES-GCM unavailable");
        if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.bytes().data(), nullptr, encrypt ? 1 : 0) != 1) {
            libraryFailure("AES-GCM unavailable");
        }
        slot = std::move(ctx);
    }
    return slot.get();
}

std::size_t AesGcm::sealInto(const Nonce& nonce, std::initializer_list<ByteView> plaintext, std::span<std::uint8_t> out) {
    std::size_t total = 0;
    for (auto piece : plaintext) total += piece.size();
    const std::size_t sealed = sealedSize(total);
    if (out.size() < sealed) {
        throw CryptoError(CryptoError::Kind::invalidArgument,
                          "AES-GCM output needs " + std::to_string(sealed) + " bytes, has " + std::to_string(out.size()));
    }
    beginSeal(nonce);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    std::uint8_t* cursor = out.data() + nonceSize;
    for (auto piece : plaintext) {
        sealUpdate(piece, cursor);
        cursor += piece.size();
    }
    const Tag tag = finishSeal();
    std::copy(tag.begin(), tag.end(), cursor);
    return sealed;
}

void AesGcm::beginSeal(const Nonce& nonce) {
    // Only the nonce changes between boxes; the key schedule stays.
    if (EVP_EncryptInit_ex(context(encrypt_, true), nullptr, nullptr, nullptr, nonce.data()) != 1)
        libraryFailure("AES-GCM seal failed");
}

void AesGcm::sealUpdate(ByteView in, std::uint8_t* out) { encryptPiece(context(encrypt_, true), in, out); }

AesGcm::Tag AesGcm::finishSeal() {
    EVP_CIPHER_CTX* ctx = context(encrypt_, true);
    Tag tag;
    std::uint8_t rest[16];  // GCM writes nothing here; EVP wants a buffer
    int written = 0;
    if (EVP_EncryptFinal_ex(ctx, rest, &written) != 1 || written != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), tag.data()) != 1) {
        libraryFailure("AES-GCM seal failed");
    }
    return tag;
}

void AesGcm::beginOpen(const Nonce& nonce) {
    if (EVP_DecryptInit_ex(context(decrypt_, false), nullptr, nullptr, nullptr, nonce.data()) != 1)
        libraryFailure("AES-GCM open failed");
}

void AesGcm::openUpdate(ByteView in, std::uint8_t* out) { decryptPiece(context(decrypt_, false), in, out); }

bool AesGcm::finishOpen(const Tag& tag) {
    EVP_CIPHER_CTX* ctx = context(decrypt_, false);
    Tag expected = tag;  // EVP takes a non-const pointer
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), expected.data()) != 1) {
        libraryFailure("AES-GCM open failed");
    }
    std::uint8_t rest[16];  // GCM writes nothing here; EVP wants a buffer
    int written = 0;
    if (EVP_DecryptFinal_ex(ctx, rest, &written) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

Bytes AesGcm::seal(const Nonce& nonce, ByteView plaintext) {
    Bytes out(sealedSize(plaintext.size()));
    sealInto(nonce, {plaintext}, out);
    return out;
}

void AesGcm::openInto(ByteView combined, std::initializer_list<std::span<std::uint8_t>> plaintext) {
    auto wipe = [&] {
        for (auto piece : plaintext) {
            if (!piece.empty()) OPENSSL_cleanse(piece.data(), piece.size());
        }
    };
    const auto opened = openedSize(combined.size());
    if (!opened) {
        wipe();
        throw CryptoError(CryptoError::Kind::authenticationFailed, "AES-GCM box shorter than nonce and tag");
    }
    std::size_t total = 0;
    for (auto piece : plaintext) total += piece.size();
    if (total != *opened) {
        throw CryptoError(CryptoError::Kind::invalidArgument,
                          "AES-GCM output needs exactly " + std::to_string(*opened) + " bytes, has " + std::to_string(total));
    }

    Nonce nonce;
    std::copy_n(combined.begin(), nonceSize, nonce.begin());
    ByteView ciphertext = combined.subspan(nonceSize, *opened);
    Tag tag;
    std::copy_n(combined.end() - tagSize, tagSize, tag.begin());
    bool authentic = false;
    try {
        beginOpen(nonce);
        for (auto piece : plaintext) {
            openUpdate(ciphertext.first(piece.size()), piece.data());
            ciphertext = ciphertext.subspan(piece.size());
        }
        authentic = finishOpen(tag);
    } catch (...) {
        wipe();
        throw;
    }
    if (!authentic) {
        wipe();
        throw CryptoError(CryptoError::Kind::authenticationFailed, "AES-GCM box does not authenticate");
    }
}

Bytes AesGcm::open(ByteView combined) {
    const auto opened = openedSize(combined.size());
    if (!opened) throw CryptoError(CryptoError::Kind::authenticationFailed, "AES-GCM box shorter than nonce and tag");
    Bytes out(*opened);
    openInto(combined, {out});
    return out;
}

}  // namespace orvane::platform::crypto
