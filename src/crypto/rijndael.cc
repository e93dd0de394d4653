/*
 * Encrypts and decrypts text with TRijndael over the AES block function of TRijnCore. SetKey folds
 * the key text into 16, 24 or 32 bytes. EncryptString pads to whole blocks, runs EncryptBlock on
 * each block under the chosen mode, and encodes the result through EncodeGroups; DecryptString
 * reverses these steps through DecodeGroups and DecryptBlock. iv_ is shared state: in CBC, CFB and
 * OFB each block updates it, so a result depends on the calls before it. CheckReady makes both
 * string methods wait for SetKey, and for SetIV outside ECB, and Burn clears both again.
 */
#include "crypto/rijndael.h"

#include <algorithm>
#include <cstring>

#include "crypto/aes.h"

namespace crypto {
namespace {

constexpr std::string_view kMimeAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Each alphabet holds 64 characters, one for each 6-bit value. Both text forms share one coder,
// which takes the alphabet as a parameter.
constexpr std::string_view kEncodeAlphabet =
    "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Groups of 3 bytes become 4 characters, most significant bits first; a
// last group of 1 or 2 bytes gives 2 or 3 characters, then "=" fill when
// `fill` is set.
std::string EncodeGroups(std::string_view bytes, std::string_view alphabet, bool fill) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // n is 3 except in a final group of 1 or 2 bytes, which is zero-filled to 24 bits.
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = (group << 8) | (j < n ? static_cast<uint8_t>(bytes[i + j]) : 0u);
    }
    // Emits n + 1 characters, from the top 6 bits down. A last single byte gives 2 characters and,
    // with fill, "==".
    for (std::size_t j = 0; j <= n; ++j) out += alphabet[(group >> (18 - 6 * j)) & 0x3f];
    if (fill) out.append(3 - n, '=');
  }
  return out;
}

// The inverse of EncodeGroups. A character outside the alphabet keeps its
// place and counts as 0; "=" is skipped when `skip_fill` is set. A last
// group of 2 or 3 characters gives 1 or 2 bytes; a lone one gives nothing.
std::string DecodeGroups(std::string_view text, std::string_view alphabet, bool skip_fill) {
  // Characters outside the alphabet keep the zero from the initialiser, which is the same value as
  // the alphabet's first character.
  std::array<uint8_t, 256> value{};
  for (std::size_t i = 0; i < alphabet.size(); ++i) value[static_cast<uint8_t>(alphabet[i])] = i;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int count = 0;
  for (char c : text) {
    if (skip_fill && c == '=') continue;
    group = (group << 6) | value[static_cast<uint8_t>(c)];
    if (++count == 4) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>(group >> 8);
      out += static_cast<char>(group);
      group = 0;
      count = 0;
    }
  }
  // Leftover digits are shifted up to a full 24 bits. With 2 digits the group moves left 12 bits
  // and its top byte is the one whole byte, and 3 digits give 2 bytes. A single digit holds only 6
  // bits and is dropped.
  if (count >= 2) {
    group <<= 6 * (4 - count);
    out += static_cast<char>(group >> 16);
    if (count == 3) out += static_cast<char>(group >> 8);
  }
  return out;
}

// Small128 and any value not listed give 16 bytes.
std::size_t KeyBytes(TKeySize size) {
  switch (size) {
    case TKeySize::Med192:
      return 24;
    case TKeySize::Large256:
      return 32;
    default:
      return 16;
  }
}

uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

}  // namespace

TRijndael::TRijndael() : core_(std::make_unique<TRijnCore>()) {}

TRijndael::~TRijndael() { Burn(); }

void TRijndael::SetKey(std::string_view key_text) {
  // A bad key text is refused before anything changes, so a key set earlier stays in place.
  if (key_text.empty() || key_text.size() > 255) {
    throw EKeyError("Rijndael: Key must be between 1 and 255 bytes");
  }
  // The work areas are cleared, but iv_ is left as it was set.
  save_.fill(0);
  buffer_.fill(0);
  const std::size_t n = KeyBytes(key_size_);
  std::array<uint8_t, 32> key{};
  // With n = 16, a 20-byte key text XORs its bytes 16 to 19 into bytes 0 to 3. A key text of n
  // bytes or fewer is used as it is, zero-filled.
  for (std::size_t i = 0; i < key_text.size(); ++i) {
    key[i % n] ^= static_cast<uint8_t>(key_text[i]);
  }
  core_->SetKey(key.data(), n);
  // The folded key exists only in this local array, which is cleared once core_->SetKey has
  // returned.
  SecureZero(key.data(), key.size());
  key_set_ = true;
}

void TRijndael::SetIV(std::string_view iv) {
  if (iv.size() != kBlockSize) throw EKeyError("Rijndael: IV must be 16 bytes");
  // Replaces the feedback register, so calling it again restarts the chain from this IV.
  std::memcpy(iv_.data(), iv.data(), kBlockSize);
  iv_set_ = true;
}

void TRijndael::Burn() {
  // Clearing the flags makes CheckReady refuse every string call until SetKey runs again, along
  // with SetIV outside ECB.
  key_set_ = false;
  iv_set_ = false;
  SecureZero(iv_.data(), iv_.size());
  SecureZero(save_.data(), save_.size());
  SecureZero(buffer_.data(), buffer_.size());
  core_->Wipe();
}

void TRijndael::CheckReady() const {
  if (!key_set_) throw EKeyError("Rijndael: Key not set");
  if (cipher_mode_ != TCipherMode::ECB && !iv_set_) throw EKeyError("Rijndael: IV not set");
}

// iv_ is the feedback register of the chained modes (SP 800-38A): the last
// cipher block in CBC and CFB, the last keystream block in OFB.
void TRijndael::EncryptBlock(uint8_t* block) {
  switch (cipher_mode_) {
    case TCipherMode::ECB:
      core_->EncryptBlock(block);
      return;
    case TCipherMode::CBC:
      for (std::size_t i = 0; i < kBlockSize; ++i) block[i] ^= iv_[i];
      core_->EncryptBlock(block);
      std::memcpy(iv_.data(), block, kBlockSize);
      return;
    case TCipherMode::CFB:
      // CFB works on whole blocks here. The register is encrypted in place into keystream, XORed
      // into the block, and then replaced by the cipher block.
      core_->EncryptBlock(iv_.data());
      for (std::size_t i = 0; i < kBlockSize; ++i) block[i] ^= iv_[i];
      std::memcpy(iv_.data(), block, kBlockSize);
      return;
    case TCipherMode::OFB:
      // OFB keeps the keystream itself as the register, so decryption takes the same steps.
      core_->EncryptBlock(iv_.data());
      for (std::size_t i = 0; i < kBlockSize; ++i) block[i] ^= iv_[i];
      return;
  }
}

void TRijndael::DecryptBlock(uint8_t* block) {
  switch (cipher_mode_) {
    case TCipherMode::ECB:
      core_->DecryptBlock(block);
      return;
    case TCipherMode::CBC:
      // The cipher block is saved first because it is decrypted in place, and it becomes the next
      // register.
      std::memcpy(save_.data(), block, kBlockSize);
      core_->DecryptBlock(block);
      for (std::size_t i = 0; i < kBlockSize; ++i) block[i] ^= iv_[i];
      iv_ = save_;
      return;
    case TCipherMode::CFB:
      std::memcpy(save_.data(), block, kBlockSize);
      // CFB decryption also runs the block function forward, because the keystream is the
      // encryption of the previous cipher block.
      core_->EncryptBlock(iv_.data());
      for (std::size_t i = 0; i < kBlockSize; ++i) block[i] ^= iv_[i];
      iv_ = save_;
      return;
    case TCipherMode::OFB:
      core_->EncryptBlock(iv_.data());
      for (std::size_t i = 0; i < kBlockSize; ++i) block[i] ^= iv_[i];
      return;
  }
}

std::string TRijndael::EncryptString(std::string_view plain) {
  CheckReady();
  if (plain.empty()) return {};
  std::string data(plain);
  // fill is always 1 to 16. 5 bytes get 11 bytes of value 11, and 16 bytes get a whole extra block
  // of value 16.
  const std::size_t fill = kBlockSize - plain.size() % kBlockSize;
  data.append(fill, static_cast<char>(fill));
  // Bytes gives a writable pointer into data, which is encrypted in place one block at a time.
  for (std::size_t i = 0; i < data.size(); i += kBlockSize) EncryptBlock(Bytes(data) + i);
  switch (string_mode_) {
    case TStringMode::smMime:
      return EncodeGroups(data, kMimeAlphabet, true);
    case TStringMode::smEncode:
      return EncodeGroups(data, kEncodeAlphabet, false);
    case TStringMode::smNormal:
      break;
  }
  // In smNormal the raw cipher bytes are returned.
  return data;
}

std::string TRijndael::DecryptString(std::string_view text) {
  CheckReady();
  if (text.empty()) return {};
  std::string data;
  switch (string_mode_) {
    case TStringMode::smMime:
      data = DecodeGroups(text, kMimeAlphabet, true);
      break;
    case TStringMode::smEncode:
      data = DecodeGroups(text, kEncodeAlphabet, false);
      break;
    case TStringMode::smNormal:
      data = std::string(text);
      break;
  }
  // Only whole blocks are defined; a cut tail is refused like a short input.
  if (data.size() < kBlockSize || data.size() % kBlockSize != 0) {
    throw EInputError("Rijndael: Input not valid - too short");
  }
  // Decrypts in place, and the chained modes update iv_ here as they do when encrypting.
  for (std::size_t i = 0; i < data.size(); i += kBlockSize) DecryptBlock(Bytes(data) + i);
  const uint8_t last = static_cast<uint8_t>(data.back());
  // data holds at least one block, so dropping up to 16 bytes always fits. A last byte of 4 drops
  // four bytes, while 0 or 200 drops one.
  const std::size_t drop = (last >= 1 && last <= kBlockSize) ? last : 1;
  data.erase(data.end() - static_cast<std::ptrdiff_t>(drop), data.end());
  return data;
}

}  // namespace crypto
