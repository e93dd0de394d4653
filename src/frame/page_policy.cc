#include "frame/page_policy.h"

#include <sodium.h>

#include <algorithm>

#include "text/text.h"

namespace frame {
namespace {

// One start tag of a template; for <script> and <style> also the text up
// to the closing tag (the HTML parser reads it as raw text, never as tags).
struct Tag {
  std::string_view name;
  std::string_view attributes;  // everything between the name and ">"
  std::string_view raw_text;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsCaseBlind(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text::SameText(text.substr(0, prefix.size()), prefix);
}

// `needle` (lower case) in `text` from `from`, without regard to case.
size_t FindCaseBlind(std::string_view text, std::string_view needle, size_t from) {
  const auto found =
      std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), needle.begin(),
                  needle.end(), [](char a, char b) { return Lower(a) == b; });
  return found == text.end() ? std::string_view::npos : static_cast<size_t>(found - text.begin());
}

// The ">" that ends the tag whose attributes start at `at`; a quoted
// attribute value may hold one (value="<#NAME>").
size_t EndOfTag(std::string_view source, size_t at) {
  while (at < source.size() && source[at] != '>') {
    if (source[at++] != '=') continue;
    while (at < source.size() && IsSpace(source[at])) ++at;
    if (at < source.size() && (source[at] == '"' || source[at] == '\'')) {
      at = source.find(source[at], at + 1);
      if (at == std::string_view::npos) return at;
      ++at;
    }
  }
  return at < source.size() ? at : std::string_view::npos;
}

// Calls `visit` with each start tag of `source`, comments left out.
template <typename Visit>
void ForEachTag(std::string_view source, Visit visit) {
  size_t at = 0;
  while ((at = source.find('<', at)) != std::string_view::npos) {
    if (source.substr(at).starts_with("<!--")) {
      const size_t end = source.find("-->", at + 4);
      if (end == std::string_view::npos) return;
      at = end + 3;
      continue;
    }
    ++at;
    // "</x>", "<!DOCTYPE ...>" and the program's own "<#tag>" are no start tags.
    if (at >= source.size() || !IsLetter(source[at])) continue;
    size_t name_end = at;
    while (name_end < source.size() && !IsSpace(source[name_end]) && source[name_end] != '>' &&
           source[name_end] != '/') {
      ++name_end;
    }
    const size_t end = EndOfTag(source, name_end);
    if (end == std::string_view::npos) return;
    Tag tag{source.substr(at, name_end - at), source.substr(name_end, end - name_end), {}};
    at = end + 1;
    if (text::SameText(tag.name, "script") || text::SameText(tag.name, "style")) {
      const std::string closing = "</" + text::LowerCase(tag.name);
      const size_t close = std::min(FindCaseBlind(source, closing, at), source.size());
      tag.raw_text = source.substr(at, close - at);
      at = close;
    }
    visit(tag);
  }
}

// Calls `visit(name, value)` for each attribute of a tag; a value without
// quotes ends at the next blank, an attribute without one has an empty value.
template <typename Visit>
void ForEachAttribute(std::string_view attributes, Visit visit) {
  size_t at = 0;
  const auto skip_space = [&] {
    while (at < attributes.size() && (IsSpace(attributes[at]) || attributes[at] == '/')) ++at;
  };
  for (skip_space(); at < attributes.size(); skip_space()) {
    const size_t name_start = at;
    while (at < attributes.size() && !IsSpace(attributes[at]) && attributes[at] != '=') ++at;
    const std::string_view name = attributes.substr(name_start, at - name_start);
    while (at < attributes.size() && IsSpace(attributes[at])) ++at;
    std::string_view value;
    if (at < attributes.size() && attributes[at] == '=') {
      ++at;
      while (at < attributes.size() && IsSpace(attributes[at])) ++at;
      const bool quoted =
          at < attributes.size() && (attributes[at] == '"' || attributes[at] == '\'');
      const size_t start = quoted ? at + 1 : at;
      size_t end = quoted ? attributes.find(attributes[at], start) : start;
      if (!quoted) {
        while (end < attributes.size() && !IsSpace(attributes[end])) ++end;
      }
      end = std::min(end, attributes.size());
      value = attributes.substr(start, end - start);
      at = quoted ? std::min(end + 1, attributes.size()) : end;
    }
    visit(name, value);
  }
}

bool HasAttribute(const Tag& tag, std::string_view wanted) {
  bool found = false;
  ForEachAttribute(tag.attributes, [&](std::string_view name, std::string_view) {
    found = found || text::SameText(name, wanted);
  });
  return found;
}

// A character set name as a header may carry it: letters, digits and
// "._:-", lower case; it ends at any other byte.
std::string CharsetName(std::string_view value) {
  std::string name;
  for (const char c : value) {
    const bool fits =
        IsLetter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' || c == '-';
    if (!fits) break;
    name += Lower(c);
  }
  return name;
}

// <meta charset="x">, or <meta http-equiv="Content-Type" content="...; charset=x">.
std::string DeclaredCharset(const Tag& meta) {
  std::string charset;
  ForEachAttribute(meta.attributes, [&](std::string_view name, std::string_view value) {
    if (!charset.empty()) return;
    if (text::SameText(name, "charset")) charset = CharsetName(text::TrimBlanks(value));
    const size_t in_content = FindCaseBlind(value, "charset=", 0);
    if (text::SameText(name, "content") && in_content != std::string_view::npos) {
      charset = CharsetName(value.substr(in_content + 8));
    }
  });
  return charset;
}

bool IsUtf8(std::string_view charset) { return charset == "utf-8" || charset == "utf8"; }

enum class BlockVerdict { kHashed, kHoldsTag, kNotAscii };

BlockVerdict JudgeBlock(std::string_view block, bool utf8_page) {
  if (block.find("<#") != std::string_view::npos) return BlockVerdict::kHoldsTag;
  const bool ascii = std::all_of(block.begin(), block.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii || utf8_page ? BlockVerdict::kHashed : BlockVerdict::kNotAscii;
}

// The source expression "'sha256-...'" of an inline block. The HTML parser
// turns CR LF and a lone CR into LF before anything sees the text, so the
// hash is taken after the same change: a template saved with CR LF line
// ends still runs.
std::string HashSource(std::string_view block) {
  std::string normalised;
  normalised.reserve(block.size());
  for (size_t i = 0; i < block.size(); ++i) {
    if (block[i] != '\r') {
      normalised += block[i];
    } else if (i + 1 >= block.size() || block[i + 1] != '\n') {
      normalised += '\n';
    }
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  [[maybe_unused]] const int started = sodium_init();  // SHA-256 needs no more than a start
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(normalised.data()),
                     normalised.size());
  return "'sha256-" +
         text::Base64Encode(
             std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) +
         "'";
}

bool IsBlock(const Tag& tag) {
  return text::SameText(tag.name, "style") ||
         (text::SameText(tag.name, "script") && !HasAttribute(tag, "src"));
}

std::string Charset(std::string_view source) {
  std::string charset;
  ForEachTag(source, [&](const Tag& tag) {
    if (charset.empty() && text::SameText(tag.name, "meta")) charset = DeclaredCharset(tag);
  });
  return charset;
}

// "<name>", lower case, as findings name a tag.
std::string TagText(const Tag& tag) {
  std::string tag_text(1, '<');
  tag_text.append(text::LowerCase(tag.name)).append(1, '>');
  return tag_text;
}

std::string AttributeFinding(const Tag& tag, std::string_view name, std::string_view value) {
  const std::string where = " on " + TagText(tag);
  if (name.size() > 2 && StartsCaseBlind(name, "on")) {
    return "inline event handler " + text::LowerCase(name) + where;
  }
  if (text::SameText(name, "style")) return "style attribute" + where;
  if (StartsCaseBlind(text::TrimBlanks(value), "javascript:")) {
    return "javascript: address in " + text::LowerCase(name) + where;
  }
  return std::string();
}

std::string BlockFinding(const Tag& tag, bool utf8_page) {
  const std::string what = TagText(tag) + " block";
  if (text::SameText(tag.name, "script") && HasAttribute(tag, "src")) {
    return "script from a file (only inline blocks run)";
  }
  switch (JudgeBlock(tag.raw_text, utf8_page)) {
    case BlockVerdict::kHoldsTag:
      return what + " holding a tag (put data into an element and read it from there)";
    case BlockVerdict::kNotAscii:
      return what + " with bytes outside ASCII in a page that is not UTF-8 (write escapes)";
    case BlockVerdict::kHashed:
      break;
  }
  return std::string();
}

bool IsStyleSheetLink(const Tag& tag) {
  bool sheet = false;
  ForEachAttribute(tag.attributes, [&](std::string_view name, std::string_view value) {
    sheet = sheet || (text::SameText(name, "rel") &&
                      FindCaseBlind(value, "stylesheet", 0) != std::string_view::npos);
  });
  return text::SameText(tag.name, "link") && sheet;
}

}  // namespace

PagePolicy ReadPagePolicy(std::string_view source) {
  // One walk (every page pays for it): blocks are judged once the charset
  // is known, wherever the <meta> stands.
  PagePolicy policy;
  std::vector<Tag> blocks;
  ForEachTag(source, [&](const Tag& tag) {
    if (policy.charset.empty() && text::SameText(tag.name, "meta")) {
      policy.charset = DeclaredCharset(tag);
    }
    if (IsBlock(tag)) blocks.push_back(tag);
  });
  const bool utf8_page = IsUtf8(policy.charset);
  for (const Tag& tag : blocks) {
    if (JudgeBlock(tag.raw_text, utf8_page) != BlockVerdict::kHashed) continue;
    auto& sources =
        text::SameText(tag.name, "script") ? policy.script_sources : policy.style_sources;
    sources.push_back(HashSource(tag.raw_text));
  }
  return policy;
}

std::vector<std::string> PolicyFindings(std::string_view source) {
  const bool utf8_page = IsUtf8(Charset(source));
  std::vector<std::string> findings;
  const auto add = [&](std::string finding) {
    if (!finding.empty()) findings.push_back(std::move(finding));
  };
  ForEachTag(source, [&](const Tag& tag) {
    ForEachAttribute(tag.attributes, [&](std::string_view name, std::string_view value) {
      add(AttributeFinding(tag, name, value));
    });
    if (IsStyleSheetLink(tag)) add("style sheet from a file (only inline blocks apply)");
    if (!tag.raw_text.empty() || text::SameText(tag.name, "script")) {
      add(BlockFinding(tag, utf8_page));
    }
  });
  return findings;
}

}  // namespace frame
