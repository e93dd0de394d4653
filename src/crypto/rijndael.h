// TRijndael: the text cipher that protects an account record's secret
// values. The block function is AES (crypto/aes.h); this class adds the key
// folding of SetKey, the chaining mode, PKCS #7 padding with a lenient
// unpadding, and the text form of the cipher bytes.
//
// Usage: create, set CipherMode/KeySize/StringMode, SetKey (and SetIV for
// the chained modes), EncryptString or DecryptString, Burn.
// In ECB no call changes what a later call sees; in CBC, CFB and OFB the
// feedback register carries over from one call to the next.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace crypto {

class TRijnCore;

// Raised for a bad key text and for use before the key (or IV) is set.
class EKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised for cipher text that does not decode to whole blocks.
class EInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TCipherMode { ECB, CBC, CFB, OFB };
enum class TKeySize { Small128, Med192, Large256 };
// smMime: RFC 4648 Base64 without line breaks; smEncode: the cipher's own
// 6-bit alphabet without padding; smNormal: the cipher bytes themselves.
enum class TStringMode { smMime, smEncode, smNormal };

class TRijndael {
 public:
  TRijndael();
  ~TRijndael();  // burns the key material
  TRijndael(const TRijndael&) = delete;
  TRijndael& operator=(const TRijndael&) = delete;

  // Defaults: ECB, Small128, smMime. Changing KeySize takes effect at the
  // next SetKey.
  TCipherMode CipherMode() const { return cipher_mode_; }
  void SetCipherMode(TCipherMode mode) { cipher_mode_ = mode; }
  TKeySize KeySize() const { return key_size_; }
  void SetKeySize(TKeySize size) { key_size_ = size; }
  TStringMode StringMode() const { return string_mode_; }
  void SetStringMode(TStringMode mode) { string_mode_ = mode; }

  // Folds a key text of 1 to 255 bytes into a key of KeySize bytes (byte i
  // is XORed into byte i mod n of n zero bytes) and expands it.
  // Raises EKeyError "Rijndael: Key must be between 1 and 255 bytes".
  void SetKey(std::string_view key_text);
  // Sets the 16-byte IV / feedback register for CBC, CFB and OFB.
  // Raises EKeyError "Rijndael: IV must be 16 bytes" for another length.
  void SetIV(std::string_view iv);

  // Pads (PKCS #7), encrypts and encodes by StringMode. Empty in, empty out.
  // Raises EKeyError "Rijndael: Key not set" / "Rijndael: IV not set".
  std::string EncryptString(std::string_view plain);
  // Decodes by StringMode, decrypts and unpads: a last byte v of 1..16 drops
  // v bytes, any other value drops one. Empty in, empty out. Raises the
  // EKeyError of EncryptString, and EInputError "Rijndael: Input not valid -
  // too short" when the decoded bytes are fewer than 16 or not whole blocks.
  std::string DecryptString(std::string_view text);

  // Forgets key and IV (both must be set again) and clears the work areas.
  void Burn();

 private:
  void CheckReady() const;
  void EncryptBlock(uint8_t* block);
  void DecryptBlock(uint8_t* block);

  std::unique_ptr<TRijnCore> core_;
  bool key_set_ = false;
  bool iv_set_ = false;
  std::array<uint8_t, 16> iv_{};
  std::array<uint8_t, 16> save_{};
  std::array<uint8_t, 16> buffer_{};
  TCipherMode cipher_mode_ = TCipherMode::ECB;
  TKeySize key_size_ = TKeySize::Small128;
  TStringMode string_mode_ = TStringMode::smMime;
};

}  // namespace crypto
