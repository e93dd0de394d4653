// Micro-benchmarks of the hot helpers: Base64 and percent decoding, MD5,
// AES-128 in ECB (the block function and the string interface), the
// template filler, the token check and a log off. Bytes processed give MB/s
// per line; `openssl speed` is the reference that bench/run.sh prints
// beside them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/rijndael.h"
#include "frame/revocation.h"
#include "frame/token.h"
#include "frame/web_module.h"
#include "manager/md5.h"
#include "text/text.h"

namespace {

std::string RandomBytes(size_t size) {
  std::mt19937_64 random(42);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// A form value as a browser sends it: about one byte in four escaped.
std::string FormText(size_t size) {
  std::mt19937 random(7);
  std::string text;
  while (text.size() < size) {
    const int pick = random() % 8;
    if (pick == 0)
      text += "%2F";
    else if (pick == 1)
      text += '+';
    else
      text += static_cast<char>('a' + random() % 26);
  }
  return text;
}

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = text::Base64Encode(RandomBytes(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(text::Base64Decode(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 10)->Arg(1 << 20);

void BM_PercentDecode(benchmark::State& state) {
  const std::string text = FormText(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(text::PercentDecode(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_PercentDecode)->Arg(1 << 10)->Arg(1 << 20);

void BM_Md5(benchmark::State& state) {
  const std::string bytes = RandomBytes(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(manager::Md5(bytes));
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_Md5)->Arg(64)->Arg(1 << 20);

// The block function over a buffer, as `openssl speed aes-128-ecb` measures.
void BM_Aes128EcbBlocks(benchmark::State& state) {
  std::string buffer = RandomBytes(state.range(0));
  crypto::TRijnCore core;
  core.SetKey(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16);
  auto* data = reinterpret_cast<uint8_t*>(buffer.data());
  for (auto _ : state) {
    for (size_t at = 0; at + crypto::kBlockSize <= buffer.size(); at += crypto::kBlockSize) {
      core.EncryptBlock(data + at);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * buffer.size());
}
BENCHMARK(BM_Aes128EcbBlocks)->Arg(1 << 10)->Arg(1 << 20);

void BM_Aes128EcbDecryptBlocks(benchmark::State& state) {
  std::string buffer = RandomBytes(state.range(0));
  crypto::TRijnCore core;
  core.SetKey(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16);
  auto* data = reinterpret_cast<uint8_t*>(buffer.data());
  for (auto _ : state) {
    for (size_t at = 0; at + crypto::kBlockSize <= buffer.size(); at += crypto::kBlockSize) {
      core.DecryptBlock(data + at);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * buffer.size());
}
BENCHMARK(BM_Aes128EcbDecryptBlocks)->Arg(1 << 20);

// The string interface the program uses: key folding, padding, no encoding.
void BM_RijndaelEncryptString(benchmark::State& state) {
  const std::string plain = RandomBytes(state.range(0));
  crypto::TRijndael cipher;
  cipher.SetStringMode(crypto::TStringMode::smNormal);
  cipher.SetKey("bench key");
  for (auto _ : state) benchmark::DoNotOptimize(cipher.EncryptString(plain));
  state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(BM_RijndaelEncryptString)->Arg(1 << 20);

// A program folder holding the installed templates, made once.
class TemplateFolder {
 public:
  TemplateFolder() {
    folder_ =
        std::filesystem::temp_directory_path() / ("quorvel-micro-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_ / "_private");
    for (const auto& entry : std::filesystem::directory_iterator(QUORVEL_INSTALL_DIR "/_private")) {
      std::filesystem::copy_file(entry.path(), folder_ / "_private" / entry.path().filename());
    }
  }
  ~TemplateFolder() { std::filesystem::remove_all(folder_); }
  std::string path() const { return folder_.string() + "/"; }

 private:
  std::filesystem::path folder_;
};

// "userdata.htm", the largest page of the installation (25 tags), read
// from its file and filled, as every page request does once.
void BM_FillTemplate(benchmark::State& state) {
  TemplateFolder folder;
  frame::ModuleSeams seams;
  seams.program_folder = folder.path();
  frame::TWebModule1 module({}, seams);
  for (const char* tag :
       {"ACI", "AddresseeData", "CURRENTKEY", "EMAILPASSWORD", "KVK", "NAME", "OrganisationData",
        "SELECT1", "STAT", "TITLE", "ZIPPASSWORD", "delivery", "security", "userid", "username"}) {
    module.PageValues.SetValue(tag, std::string(tag) + " value of a typical length");
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = module.FillTemplate("userdata.htm");
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_FillTemplate);

// Session id number `n` as a token carries it: 32 hex digits.
std::string SessionId(int64_t n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032llx", static_cast<unsigned long long>(n));
  return id;
}

// A revocation list of `count` sessions kept until day `until`, written in
// the list's own form (frame/revocation.h) at once: a log off each would
// cost a sync each.
void WriteRevocationList(const std::string& program_folder, int64_t count, int64_t until) {
  std::string content;
  for (int64_t n = 0; n < count; ++n) {
    content += SessionId(n) + " " + std::to_string(until * 86400) + "\n";
  }
  std::ofstream(program_folder + "_private/revoked.txt", std::ios::binary) << content;
}

// The one token check of every page that needs the logon (open, read
// the fields, read the revocation list), with the list empty and full.
// The key is read once per request and is left out, as in the program.
void BM_TokenCheck(benchmark::State& state) {
  TemplateFolder folder;
  frame::FixedClock clock(46000.5);
  WriteRevocationList(folder.path(), state.range(0), 46001);
  frame::ModuleSeams seams;
  seams.program_folder = folder.path();
  seams.clock = &clock;
  frame::TWebModule1 module({}, seams);
  const std::string token = frame::BuildSecurityToken(module, "manager", "pass phrase");
  for (auto _ : state) {
    if (frame::DecodeSecurityToken(module, token, false) != "OK") state.SkipWithError("refused");
  }
}
BENCHMARK(BM_TokenCheck)->Arg(0)->Arg(frame::kMaxRevokedSessions);

// One log off into a list of that many live sessions: lock, read, prune,
// replace whole with its syncs. The same session each time, so the list
// keeps its length.
void BM_LogOff(benchmark::State& state) {
  TemplateFolder folder;
  const frame::RevocationList list(folder.path() + "_private/");
  WriteRevocationList(folder.path(), state.range(0) - 1, 46001);
  const std::string id = SessionId(state.range(0));
  for (auto _ : state) {
    if (!list.Revoke(id, 46001, 46000)) state.SkipWithError("not written");
  }
}
BENCHMARK(BM_LogOff)->Arg(1)->Arg(frame::kMaxRevokedSessions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
