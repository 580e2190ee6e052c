#include "platform/crypto/hkdf.hpp"

#include "platform/crypto/openssl_failure.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string>

namespace orvane::platform::crypto {

namespace {

struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// OpenSSL's HKDF in one of its modes. Parameters with empty values are left
// out: OpenSSL reads an absent salt as the zero salt of RFC 5869 and an absent
// info as empty, which is what empty values mean.
void runHkdf(int mode, ByteView key, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf) detail::throwOpenSslFailure(CryptoError::Kind::libraryFailure, "HKDF unavailable");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) detail::throwOpenSslFailure(CryptoError::Kind::libraryFailure, "HKDF unavailable");

    // OpenSSL's parameter structs take non-const pointers; nothing is written through them.
    auto octets = [](const char* name, ByteView bytes) {
        return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    };
    char digest[] = "SHA256";
    OSSL_PARAM params[6];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = octets(OSSL_KDF_PARAM_KEY, key);
    if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
    if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[n] = OSSL_PARAM_construct_end();

    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        detail::throwOpenSslFailure(CryptoError::Kind::libraryFailure, "HKDF failed");
    }
}

void checkInputKeyMaterial(ByteView inputKeyMaterial) {
    if (inputKeyMaterial.empty()) {
        throw CryptoError(CryptoError::Kind::invalidKey, "HKDF-SHA256 input key material is empty");
    }
}

void checkLength(std::size_t length) {
    if (length == 0 || length > hkdfSha256MaxLength) {
        throw CryptoError(CryptoError::Kind::invalidArgument,
                          "HKDF-SHA256 output length must be 1 to 8160 bytes, not " + std::to_string(length));
    }
}

}  // namespace

Sha256Digest hkdfSha256Extract(ByteView salt, ByteView inputKeyMaterial) {
    checkInputKeyMaterial(inputKeyMaterial);
    Sha256Digest prk{};
    runHkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, inputKeyMaterial, salt, {}, prk);
    return prk;
}

Bytes hkdfSha256Expand(ByteView pseudoRandomKey, ByteView info, std::size_t length) {
    if (pseudoRandomKey.size() < Sha256Digest{}.size()) {
        throw CryptoError(CryptoError::Kind::invalidKey, "an HKDF-SHA256 pseudorandom key must be at least 32 bytes");
    }
    checkLength(length);
    Bytes out(length);
    runHkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, pseudoRandomKey, {}, info, out);
    return out;
}

Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
    checkInputKeyMaterial(inputKeyMaterial);
    checkLength(length);
    Bytes out(length);
    runHkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, inputKeyMaterial, salt, info, out);
    return out;
}

}  // namespace orvane::platform::crypto
