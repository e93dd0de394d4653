// The CGI request as a program behind a web server receives it: the
// environment values, the query string and the body, then the return
// address taken from a field, and the settings normalisation of a settings
// file with every value judged by the settings table. Pieces are separated
// by NUL bytes. A CONTENT_TYPE of multipart/form-data reads the body as a
// form with a file field.
#include <cstdint>
#include <string>

#include "frame/request.h"
#include "frame/return_address.h"
#include "frame/settings.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  if (input.Selector() % 2 == 1) {
    frame::Settings settings;
    settings.program_folder = "/srv/quorvel/";
    settings.list = frame::ValueList::FromFileText(input.Rest());
    frame::DeriveSettings(&settings);
    frame::MaxRequestBytes(settings);
    frame::ManagerLinkLimits(settings);
    for (const frame::SettingRow& row : frame::kSettingRows) {
      (void)frame::CheckSetting(row.key, settings.list.Value(row.name));
    }
    settings.list.FileText();
    return 0;
  }
  frame::Environment environment;
  for (const char* name : {"PATH_INFO", "QUERY_STRING", "CONTENT_LENGTH", "REQUEST_METHOD",
                           "REMOTE_HOST", "REMOTE_ADDR", "SCRIPT_NAME", "CONTENT_TYPE"}) {
    environment[name] = std::string(input.Piece());
  }
  const std::string field(input.Piece());
  frame::Request request(std::move(environment), std::string(input.Rest()));
  request.RemoteHost();
  request.ContentLength();
  const std::string value = request.Field(field);
  request.QueryField(field);
  frame::SafeReturnAddress(request, value);
  return 0;
}
