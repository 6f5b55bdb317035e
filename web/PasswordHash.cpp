#include "web/PasswordHash.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sodium.h>

namespace kx {

namespace {

constexpr std::string_view kArgon2idPrefix = "$argon2id$";

// The library initialises once per process; a failure leaves it without a random source, which
// must never quietly give predictable salts or tokens.
void EnsureSodium()
{
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        std::fputs("kx_faq_server: libsodium cannot be initialised\n", stderr);
        std::abort();
    }
}

std::string Hex(const unsigned char* bytes, std::size_t size)
{
    std::string text(size * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes, size);
    text.pop_back();
    return text;
}

} // namespace

std::string HashPassword(std::string_view password)
{
    EnsureSodium();
    std::array<char, crypto_pwhash_STRBYTES> encoded {};
    if (crypto_pwhash_str_alg(encoded.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13)
        != 0)
        return {};
    return encoded.data();
}

bool VerifyPassword(const std::string& encodedHash, std::string_view password)
{
    EnsureSodium();
    if (!IsPasswordHash(encodedHash))
        return false;
    return crypto_pwhash_str_verify(encodedHash.c_str(), password.data(), password.size()) == 0;
}

bool IsPasswordHash(std::string_view text)
{
    if (text.size() >= crypto_pwhash_STRBYTES || text.substr(0, kArgon2idPrefix.size()) != kArgon2idPrefix)
        return false;
    for (char c : text)
        if (c <= ' ' || c > '~')
            return false;
    return true;
}

std::string RandomToken()
{
    EnsureSodium();
    std::array<unsigned char, 32> bytes {};
    randombytes_buf(bytes.data(), bytes.size());
    return Hex(bytes.data(), bytes.size());
}

std::string TokenDigest(std::string_view token)
{
    EnsureSodium();
    std::array<unsigned char, 32> digest {};
    crypto_generichash(
        digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
    return Hex(digest.data(), digest.size());
}

} // namespace kx
