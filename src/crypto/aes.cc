#include "crypto/aes.h"

#include <cstring>

namespace crypto {
namespace {

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t XTime(uint8_t a) {
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0x00));
}

constexpr uint8_t Multiply(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return product;
}

// The S-box is built from its definition (multiplicative inverse, then the
// affine map) rather than typed in, so there is no table to mistype.
struct SBoxes {
  std::array<uint8_t, 256> forward{};
  std::array<uint8_t, 256> inverse{};
};

constexpr SBoxes MakeSBoxes() {
  SBoxes boxes;
  for (int x = 0; x < 256; ++x) {
    uint8_t inv = 0;
    for (int y = 1; y < 256 && x != 0; ++y) {
      if (Multiply(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
        inv = static_cast<uint8_t>(y);
        break;
      }
    }
    uint8_t s = inv;
    for (int shift = 1; shift <= 4; ++shift) {
      s ^= static_cast<uint8_t>((inv << shift) | (inv >> (8 - shift)));
    }
    s ^= 0x63;
    boxes.forward[x] = s;
    boxes.inverse[s] = static_cast<uint8_t>(x);
  }
  return boxes;
}

constexpr SBoxes kBoxes = MakeSBoxes();

void SubBytes(uint8_t* s) {
  for (int i = 0; i < 16; ++i) s[i] = kBoxes.forward[s[i]];
}

void InvSubBytes(uint8_t* s) {
  for (int i = 0; i < 16; ++i) s[i] = kBoxes.inverse[s[i]];
}

// State byte (row r, column c) is s[4c + r]. Row r rotates left by r.
void ShiftRows(uint8_t* s) {
  uint8_t t[16];
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) t[4 * c + r] = s[4 * ((c + r) % 4) + r];
  }
  std::memcpy(s, t, 16);
}

void InvShiftRows(uint8_t* s) {
  uint8_t t[16];
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) t[4 * ((c + r) % 4) + r] = s[4 * c + r];
  }
  std::memcpy(s, t, 16);
}

void MixColumns(uint8_t* s) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = s + 4 * c;
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    const uint8_t all = a0 ^ a1 ^ a2 ^ a3;
    col[0] ^= all ^ XTime(a0 ^ a1);
    col[1] ^= all ^ XTime(a1 ^ a2);
    col[2] ^= all ^ XTime(a2 ^ a3);
    col[3] ^= all ^ XTime(a3 ^ a0);
  }
}

void InvMixColumns(uint8_t* s) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = s + 4 * c;
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    col[0] = Multiply(a0, 14) ^ Multiply(a1, 11) ^ Multiply(a2, 13) ^ Multiply(a3, 9);
    col[1] = Multiply(a0, 9) ^ Multiply(a1, 14) ^ Multiply(a2, 11) ^ Multiply(a3, 13);
    col[2] = Multiply(a0, 13) ^ Multiply(a1, 9) ^ Multiply(a2, 14) ^ Multiply(a3, 11);
    col[3] = Multiply(a0, 11) ^ Multiply(a1, 13) ^ Multiply(a2, 9) ^ Multiply(a3, 14);
  }
}

void AddRoundKey(uint8_t* s, const uint8_t* key) {
  for (int i = 0; i < 16; ++i) s[i] ^= key[i];
}

}  // namespace

void TRijnCore::SetKey(const uint8_t* key, std::size_t key_length) {
  const int nk = static_cast<int>(key_length / 4);
  rounds_ = nk + 6;
  const int words = 4 * (rounds_ + 1);
  uint8_t* w = round_keys_.data();
  std::memcpy(w, key, key_length);
  uint8_t rcon = 0x01;
  for (int i = nk; i < words; ++i) {
    uint8_t temp[4];
    std::memcpy(temp, w + 4 * (i - 1), 4);
    if (i % nk == 0) {
      const uint8_t first = temp[0];
      temp[0] = static_cast<uint8_t>(kBoxes.forward[temp[1]] ^ rcon);
      temp[1] = kBoxes.forward[temp[2]];
      temp[2] = kBoxes.forward[temp[3]];
      temp[3] = kBoxes.forward[first];
      rcon = XTime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      for (uint8_t& b : temp) b = kBoxes.forward[b];
    }
    for (int j = 0; j < 4; ++j) w[4 * i + j] = w[4 * (i - nk) + j] ^ temp[j];
  }
  SecureZero(&rcon, sizeof rcon);
}

void TRijnCore::EncryptBlock(uint8_t* block) const {
  AddRoundKey(block, round_keys_.data());
  for (int round = 1; round < rounds_; ++round) {
    SubBytes(block);
    ShiftRows(block);
    MixColumns(block);
    AddRoundKey(block, round_keys_.data() + 16 * round);
  }
  SubBytes(block);
  ShiftRows(block);
  AddRoundKey(block, round_keys_.data() + 16 * rounds_);
}

void TRijnCore::DecryptBlock(uint8_t* block) const {
  AddRoundKey(block, round_keys_.data() + 16 * rounds_);
  for (int round = rounds_ - 1; round > 0; --round) {
    InvShiftRows(block);
    InvSubBytes(block);
    AddRoundKey(block, round_keys_.data() + 16 * round);
    InvMixColumns(block);
  }
  InvShiftRows(block);
  InvSubBytes(block);
  AddRoundKey(block, round_keys_.data());
}

void TRijnCore::Wipe() {
  SecureZero(round_keys_.data(), round_keys_.size());
  rounds_ = 0;
}

void SecureZero(void* data, std::size_t length) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  while (length-- > 0) *p++ = 0;
}

}  // namespace crypto
