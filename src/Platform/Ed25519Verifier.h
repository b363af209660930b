// Checks detached Ed25519 signatures (OpenSSL 3) against one raw 32-byte public key.
// Immutable after creation: any thread may call verify() at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct evp_pkey_st;

class Ed25519Verifier {
public:
    static constexpr size_t kPublicKeySize = 32;
    static constexpr size_t kSignatureSize = 64;

    // std::nullopt with *error set when the key is not a usable Ed25519 public key.
    static std::optional<Ed25519Verifier> fromRawPublicKey(std::span<const uint8_t> key, std::string *error = nullptr);

    // Pure Ed25519 over the whole message (no pre-hash), as `openssl pkeyutl -sign -rawin` makes it.
    bool verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

private:
    struct KeyDeleter {
        void operator()(evp_pkey_st *key) const;
    };
    Ed25519Verifier() = default;

    std::shared_ptr<evp_pkey_st> m_key;
};
