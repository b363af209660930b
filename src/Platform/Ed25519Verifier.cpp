/*
 * Turns a raw public key into an OpenSSL key object once and checks signatures against it; copies
 * of a verifier share that object through a reference count.
 */
#include "Platform/Ed25519Verifier.h"

#include <openssl/evp.h>

void Ed25519Verifier::KeyDeleter::operator()(evp_pkey_st *key) const
{
    EVP_PKEY_free(key);
}

std::optional<Ed25519Verifier> Ed25519Verifier::fromRawPublicKey(std::span<const uint8_t> key, std::string *error)
{
    if (key.size() != kPublicKeySize) {
        if (error)
            *error = "an Ed25519 public key has 32 bytes, this one has " + std::to_string(key.size());
        return std::nullopt;
    }
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (!pkey) {
        if (error)
            *error = "OpenSSL refused the Ed25519 public key";
        return std::nullopt;
    }
    Ed25519Verifier verifier;
    // The handle comes from OpenSSL, so the last owner must release it with EVP_PKEY_free rather
    // than delete.
    verifier.m_key = std::shared_ptr<evp_pkey_st>(pkey, KeyDeleter{});
    return verifier;
}

bool Ed25519Verifier::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const
{
    // A moved-from verifier has no key. Callers get the same false for a wrong length, an OpenSSL
    // error and a signature that does not match.
    if (!m_key || signature.size() != kSignatureSize)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context)
        return false;
    // Ed25519 takes no digest and cannot stream: one-shot over the whole message.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) != 1)
        return false;
    // Only 1 means valid; an error can be negative, which would convert to true without the
    // comparison.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}
