#pragma once

#include <string>
#include <string_view>

namespace kx {

// Operators' passwords as argon2id hashes in the library's encoded form ("$argon2id$v=19$m=...").
// Any thread; each call costs tens of milliseconds and 64 MiB on purpose, so the station never runs
// one on its user-interface thread.

// Shortest and longest password taken, in bytes.
inline constexpr std::size_t kMinPasswordBytes = 8;
inline constexpr std::size_t kMaxPasswordBytes = 128;

// The encoded hash of password with a fresh random salt; empty when hashing failed (memory).
std::string HashPassword(std::string_view password);

// Whether password matches encodedHash. false for a hash that is not argon2id or cannot be read.
bool VerifyPassword(const std::string& encodedHash, std::string_view password);

// Whether text has the form of an argon2id hash (checked before a file's line is taken).
bool IsPasswordHash(std::string_view text);

// 256 random bits from the system's generator as 64 lower-case hex digits. Any thread.
std::string RandomToken();

// A one-way digest of text (BLAKE2b, 64 hex digits): sessions are kept by the digest of their
// token, so the table never holds a usable token. Any thread.
std::string TokenDigest(std::string_view token);

} // namespace kx
