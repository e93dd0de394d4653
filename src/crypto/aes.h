// The AES block function (FIPS-197) for 128-, 192- and 256-bit keys: the
// core of TRijndael. Holds the round count and the expanded round keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace crypto {

inline constexpr std::size_t kBlockSize = 16;

class TRijnCore {
 public:
  TRijnCore() = default;
  ~TRijnCore() { Wipe(); }
  TRijnCore(const TRijnCore&) = delete;
  TRijnCore& operator=(const TRijnCore&) = delete;

  // REQUIRES: key_length is 16, 24 or 32.
  void SetKey(const uint8_t* key, std::size_t key_length);
  // In place, one 16-byte block. REQUIRES: SetKey was called.
  void EncryptBlock(uint8_t* block) const;
  void DecryptBlock(uint8_t* block) const;
  int Rounds() const { return rounds_; }
  // Overwrites the round keys with zeros.
  void Wipe();

 private:
  static constexpr int kMaxRounds = 14;
  int rounds_ = 0;
  // Round key r is bytes 16r..16r+15, laid out like the state (column by column).
  std::array<uint8_t, kBlockSize*(kMaxRounds + 1)> round_keys_{};
  // InvMixColumns of round keys 1..rounds-1 as column words (the others
  // unused), so a decryption round is one table lookup per byte.
  std::array<uint32_t, 4 * (kMaxRounds + 1)> inverse_keys_{};
};

// Sets `length` bytes at `data` to zero in a way the compiler keeps.
void SecureZero(void* data, std::size_t length);

}  // namespace crypto
