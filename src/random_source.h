// The kernel's random source, for the values a receiver must not be able to
// guess or predict: Message-IDs, webhook delivery ids, the jitter of retry
// waits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace notify {

// Fills buf with n bytes of the kernel's random source: getrandom(2) without
// blocking (early after boot, before its pool is ready, /dev/urandom answers
// at once instead). False when fewer than n bytes could be had.
bool random_bytes(unsigned char *buf, std::size_t n) noexcept;

// A number drawn uniformly from 0 to bound - 1 (bound at least 1), without
// the bias of a plain modulo: draws at or above the largest multiple of
// bound are drawn again. False when the random source failed.
bool random_below(std::uint64_t bound, std::uint64_t *out) noexcept;

}  // namespace notify
