/*
 * Computes MD5 by running each whole 64-byte block through ProcessBlock, which folds it into a
 * State of four words. The remaining bytes are then padded into one or two final blocks, and the
 * four words are written out little-endian. HmacMd5 builds its padded key blocks and calls Md5
 * twice; DigestHex and HmacMd5Hex only format the result. Nothing is kept between calls.
 */
#include "manager/md5.h"

#include <cstring>

namespace manager {
namespace {

// The constant added at step i of ProcessBlock; every entry takes part in every digest, so
// changing any one alters all results.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotation amount for step i: each group of 16 steps cycles through its own four amounts.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Only called with kShift values (4 to 23), so neither shift reaches 32.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

struct State {
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
};

// `block` must hold 64 readable bytes; each message word is read little-endian, so bytes 01 02 03
// 04 give 0x04030201.
void ProcessBlock(State& s, const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 |
           uint32_t{block[4 * i + 2]} << 16 | uint32_t{block[4 * i + 3]} << 24;
  }
  uint32_t a = s.a, b = s.b, c = s.c, d = s.d;
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    // Each round of 16 steps has its own mixing function and word order; step 17, in the second
    // round, uses word (5*17+1)%16 = 6.
    switch (i / 16) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    const uint32_t rotated = RotateLeft(a + f + kSine[i] + m[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  // Adding the block's result to the values it started from chains one block into the next.
  s.a += a;
  s.b += b;
  s.c += c;
  s.d += d;
}

void PutWord(uint32_t word, uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
}

}  // namespace

Md5Digest Md5(std::string_view bytes) {
  State state;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // Whole blocks only: 130 bytes give whole = 128 and a 2-byte rest.
  std::size_t whole = bytes.size() - bytes.size() % 64;
  for (std::size_t pos = 0; pos < whole; pos += 64) ProcessBlock(state, data + pos);

  // The tail, the 0x80 marker, zero fill and the bit length (little-endian)
  // make one or two final blocks.
  uint8_t tail[128] = {};
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) std::memcpy(tail, data + whole, rest);
  tail[rest] = 0x80;
  // The marker and the 8 length bytes fit after the rest only when rest < 56. Rest 55 puts the
  // marker at byte 55 and the length in bytes 56 to 63, one block; rest 56 needs two. Empty input
  // gives one block starting with 0x80.
  const std::size_t tail_size = rest < 56 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_size - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  for (std::size_t pos = 0; pos < tail_size; pos += 64) ProcessBlock(state, tail + pos);

  Md5Digest digest;
  PutWord(state.a, &digest[0]);
  PutWord(state.b, &digest[4]);
  PutWord(state.c, &digest[8]);
  PutWord(state.d, &digest[12]);
  return digest;
}

Md5Digest HmacMd5(std::string_view key, std::string_view text) {
  constexpr std::size_t kBlock = 64;
  std::string block_key(key);
  // A key of exactly 64 bytes is kept as it is; a longer one shrinks to its 16 digest bytes, and
  // either is then zero-filled to 64.
  if (block_key.size() > kBlock) {
    const Md5Digest hashed = Md5(key);
    block_key.assign(hashed.begin(), hashed.end());
  }
  block_key.resize(kBlock, '\0');

  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(block_key[i] ^ 0x36);
    outer[i] = static_cast<char>(block_key[i] ^ 0x5c);
  }
  inner.append(text);
  const Md5Digest inner_digest = Md5(inner);
  outer.append(inner_digest.begin(), inner_digest.end());
  return Md5(outer);
}

std::string DigestHex(const Md5Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (uint8_t byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0f]);
  }
  return hex;
}

std::string HmacMd5Hex(std::string_view key, std::string_view text) {
  return DigestHex(HmacMd5(key, text));
}

}  // namespace manager
