// Streaming SHA-256 through libcrypto's EVP interface, shared by product packages and the
// weights manager (both link OpenSSL::Crypto).
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace lorsa::files {

// OpenSSL set up without its own exit handler, at load, before the first digest: the handler
// frees the digest tables at exit() while native workers may still be hashing.
[[maybe_unused]] inline const bool openssl_ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(ctx_);
            throw std::runtime_error("SHA-256 is not available");
        }
    }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }

    // The digest as 64 lower-case hexadecimal digits; ends the hashing.
    std::string hexdigest() {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx_, d, &n);
        static const char* digits = "0123456789abcdef";
        std::string s(n * 2, '0');
        for (unsigned i = 0; i < n; ++i) {
            s[2 * i] = digits[d[i] >> 4];
            s[2 * i + 1] = digits[d[i] & 15];
        }
        return s;
    }

private:
    EVP_MD_CTX* ctx_;
};

}  // namespace lorsa::files
