// The shared text helpers that read outside input, and the small parsers of
// the request frame: form fields, CONTENT_LENGTH, settings lines, time
// stamps of the security token. The first byte chooses the parser.
#include <cstdint>
#include <string>

#include "frame/clock.h"
#include "frame/request.h"
#include "frame/value_list.h"
#include "fuzz_input.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const uint8_t selector = input.Selector();
  const std::string_view text = input.Rest();
  switch (selector % 8) {
    case 0: {
      const std::string decoded = text::Base64Decode(text);
      // Whatever decodes must encode and decode to the same bytes.
      if (text::Base64Decode(text::Base64Encode(decoded)) != decoded) __builtin_trap();
      break;
    }
    case 1: {
      const std::string decoded = text::PercentDecode(text);
      // "%00" is not decoded, so only a text without NUL comes back whole.
      if (decoded.find('\0') == std::string::npos &&
          text::PercentDecode(text::PercentEncode(decoded)) != decoded) {
        __builtin_trap();
      }
      break;
    }
    case 2: {
      text::ExtractAddress(text);
      text::HtmlEscape(text);
      text::Trim(text);
      // Peer text for a header line: within the limit, no control byte left.
      const std::string printable = text::Printable(text, 200);
      if (printable.size() > 200 || text::HasControl(printable)) __builtin_trap();
      break;
    }
    case 3: {
      const frame::FieldList fields = frame::FieldList::Parse(text);
      // The names of the first entries, as a page asks for a few fields; one
      // lookup per entry would make the target itself quadratic (a megabyte
      // of "&" ran for hours). A name no entry has walks the whole list.
      int looked_up = 0;
      for (const std::string_view entry : fields) {
        if (++looked_up > 8) break;
        fields.Value(text::TextBefore(entry, "="));
      }
      fields.Value("no such field");
      frame::FormDecode(text);
      break;
    }
    case 4:
      frame::ParseContentLength(text);
      text::ParseInteger(text, -1000000, 1000000);
      break;
    case 5:
      (void)frame::ParseTimestamp(text);
      break;
    case 6: {
      frame::ValueList list = frame::ValueList::FromFileText(text);
      fuzz::Input names(data, size);
      names.Selector();
      const std::string name(names.Piece());
      list.Value(name);
      list.SetValue(name, "value");
      list.SetValue(name, "");
      break;
    }
    default:
      frame::NormaliseSettingsLine(text);
      for (int n = 0; n < 4; ++n) text::FieldOf(text, ',', n);
      break;
  }
  return 0;
}
