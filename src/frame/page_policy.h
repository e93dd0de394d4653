// What a page filled from a template may run. Every answer forbids inline
// code (the Content-Security-Policy of response.h) except the <script> and
// <style> blocks of the template the page was filled from, each allowed by
// its SHA-256.
//
// The hashes are taken when the template is read, not when the program is
// built: templates belong to the installation, and an administrator's edit
// must not silently stop the page's own code. They are taken from the
// template, not from the filled page, so that nothing filled in (data) can
// ever pass for the page's own code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace frame {

struct PagePolicy {
  // "'sha256-<Base64>'" for each inline block that may run.
  std::vector<std::string> script_sources{};
  std::vector<std::string> style_sources{};
  // The character set that the template's <meta> declares, lower case;
  // empty when it declares none.
  std::string charset{};
};

// The policy of a page filled from the template `source`. A block holding
// a tag gets no hash: its text is known only once data is filled in, and
// HTML escaping never makes data safe inside a script. Nor does a block
// with bytes outside ASCII in a page that is not UTF-8 (a browser hashes the
// text as it decoded it, which these bytes alone do not tell).
PagePolicy ReadPagePolicy(std::string_view source);

// What in the template `source` does not work under its policy, one text
// per finding: inline event handlers, style attributes, "javascript:"
// addresses, scripts and style sheets from files, blocks without a hash.
// Empty: everything on the page works.
std::vector<std::string> PolicyFindings(std::string_view source);

}  // namespace frame
