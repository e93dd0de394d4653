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

// Round tables: one round's SubBytes (or InvMixColumns) and MixColumns for
// the byte in row r of a column, as the column word it contributes (row i of
// the column in bits 8i..8i+7). Four lookups and XORs make a column.
using WordTable = std::array<uint32_t, 256>;
struct RoundTables {
  std::array<WordTable, 4> encrypt{};      // MixColumns(SubBytes(x) in row r)
  std::array<WordTable, 4> inverse_mix{};  // InvMixColumns(x in row r)
  std::array<WordTable, 4> decrypt{};      // InvMixColumns(InvSubBytes(x) in row r)
};

constexpr uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return uint32_t{b0} | uint32_t{b1} << 8 | uint32_t{b2} << 16 | uint32_t{b3} << 24;
}

// The column word of `coefficients` rotated by `row` times `x`.
constexpr uint32_t ColumnWord(const uint8_t (&coefficients)[4], int row, uint8_t x) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = Multiply(x, coefficients[(i - row + 4) % 4]);
  return Word(b[0], b[1], b[2], b[3]);
}

constexpr RoundTables MakeRoundTables() {
  constexpr uint8_t kMix[4] = {2, 1, 1, 3};  // a0's share of rows 0..3
  constexpr uint8_t kInverseMix[4] = {14, 9, 13, 11};
  RoundTables tables;
  for (int row = 0; row < 4; ++row) {
    for (int x = 0; x < 256; ++x) {
      tables.encrypt[row][x] = ColumnWord(kMix, row, kBoxes.forward[x]);
      tables.inverse_mix[row][x] = ColumnWord(kInverseMix, row, static_cast<uint8_t>(x));
      tables.decrypt[row][x] = ColumnWord(kInverseMix, row, kBoxes.inverse[x]);
    }
  }
  return tables;
}

constexpr RoundTables kTables = MakeRoundTables();

uint32_t LoadWord(const uint8_t* p) { return Word(p[0], p[1], p[2], p[3]); }

uint8_t ByteOf(uint32_t word, int row) { return static_cast<uint8_t>(word >> (8 * row)); }

// The state as four column words; state byte (row r, column c), s[4c + r],
// is byte r of word c. ShiftRows rotates row r left by r, so row r of a
// new column c comes from column c + r.
struct State {
  uint32_t column[4];
};

// One full round: SubBytes, ShiftRows, MixColumns, AddRoundKey.
State EncryptRound(const State& s, const uint8_t* key) {
  State t;
  for (int c = 0; c < 4; ++c) {
    t.column[c] = kTables.encrypt[0][ByteOf(s.column[c], 0)] ^
                  kTables.encrypt[1][ByteOf(s.column[(c + 1) % 4], 1)] ^
                  kTables.encrypt[2][ByteOf(s.column[(c + 2) % 4], 2)] ^
                  kTables.encrypt[3][ByteOf(s.column[(c + 3) % 4], 3)] ^ LoadWord(key + 4 * c);
  }
  return t;
}

// The last round: SubBytes, ShiftRows, AddRoundKey, into `out`.
void EncryptLastRound(const State& s, const uint8_t* key, uint8_t* out) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      out[4 * c + r] = kBoxes.forward[ByteOf(s.column[(c + r) % 4], r)] ^ key[4 * c + r];
    }
  }
}

uint32_t InverseMixWord(uint32_t w) {
  return kTables.inverse_mix[0][ByteOf(w, 0)] ^ kTables.inverse_mix[1][ByteOf(w, 1)] ^
         kTables.inverse_mix[2][ByteOf(w, 2)] ^ kTables.inverse_mix[3][ByteOf(w, 3)];
}

// One full decryption round with InvMixColumns moved before AddRoundKey
// (it is linear, so the key it is given is InvMixColumns of the round key):
// InvShiftRows, InvSubBytes, InvMixColumns, XOR. Row r of a new column c
// comes from column c - r.
State DecryptRound(const State& s, const uint32_t* inverse_key) {
  State t;
  for (int c = 0; c < 4; ++c) {
    t.column[c] = kTables.decrypt[0][ByteOf(s.column[c], 0)] ^
                  kTables.decrypt[1][ByteOf(s.column[(c + 3) % 4], 1)] ^
                  kTables.decrypt[2][ByteOf(s.column[(c + 2) % 4], 2)] ^
                  kTables.decrypt[3][ByteOf(s.column[(c + 1) % 4], 3)] ^ inverse_key[c];
  }
  return t;
}

// The last round: InvShiftRows, InvSubBytes, AddRoundKey, into `out`.
void DecryptLastRound(const State& s, const uint8_t* key, uint8_t* out) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      out[4 * c + r] = kBoxes.inverse[ByteOf(s.column[(c - r + 4) % 4], r)] ^ key[4 * c + r];
    }
  }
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
  for (int word = 4; word < 4 * rounds_; ++word) {
    inverse_keys_[word] = InverseMixWord(LoadWord(w + 4 * word));
  }
}

void TRijnCore::EncryptBlock(uint8_t* block) const {
  State state;
  for (int c = 0; c < 4; ++c) {
    state.column[c] = LoadWord(block + 4 * c) ^ LoadWord(round_keys_.data() + 4 * c);
  }
  for (int round = 1; round < rounds_; ++round) {
    state = EncryptRound(state, round_keys_.data() + 16 * round);
  }
  EncryptLastRound(state, round_keys_.data() + 16 * rounds_, block);
}

void TRijnCore::DecryptBlock(uint8_t* block) const {
  State state;
  for (int c = 0; c < 4; ++c) {
    state.column[c] = LoadWord(block + 4 * c) ^ LoadWord(round_keys_.data() + 16 * rounds_ + 4 * c);
  }
  for (int round = rounds_ - 1; round > 0; --round) {
    state = DecryptRound(state, inverse_keys_.data() + 4 * round);
  }
  DecryptLastRound(state, round_keys_.data(), block);
}

void TRijnCore::Wipe() {
  SecureZero(round_keys_.data(), round_keys_.size());
  SecureZero(inverse_keys_.data(), sizeof inverse_keys_);
  rounds_ = 0;
}

void SecureZero(void* data, std::size_t length) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  while (length-- > 0) *p++ = 0;
}

}  // namespace crypto
