// The mailbox administration actions of the web module (see
// frame::ActionHandler for the form). Each answers only through the
// response; failures are answered with pages, a failure to send to the
// manager server escapes to the error page.
#pragma once

#include "frame/web_module.h"

namespace mailbox {

// "/List": the manager's list of every mailbox, each a link to its page.
void WebModule1ListMbAction(frame::TWebModule1& module, frame::Request& request,
                            frame::Response& response, bool& handled);
// "/Create": one "crea" command from the request's fields.
void WebModule1CreateMBAction(frame::TWebModule1& module, frame::Request& request,
                              frame::Response& response, bool& handled);
// "/Import": mailboxes from a CSV file, checked first (a dry run), then
// one "crea" per row (the manager only).
void WebModule1ImportAction(frame::TWebModule1& module, frame::Request& request,
                            frame::Response& response, bool& handled);
// "/Display": one account's record, waiting messages and links.
void WebModule1DisplayMBAction(frame::TWebModule1& module, frame::Request& request,
                               frame::Response& response, bool& handled);
// "/Update": one "aciu" command carrying the request's fields.
void WebModule1UpdateMailboxAction(frame::TWebModule1& module, frame::Request& request,
                                   frame::Response& response, bool& handled);
// "/Delete": one "dela" command (the manager only).
void WebModule1DeleteMBAction(frame::TWebModule1& module, frame::Request& request,
                              frame::Response& response, bool& handled);
// "/" and every unclaimed path: the first page ("/" alone: the mailbox
// list for the manager, the own mailbox's display for anyone else),
// ".aci"/".kvk" downloads, else the "Unknown Action" page.
void WebModule1DLDataAction(frame::TWebModule1& module, frame::Request& request,
                            frame::Response& response, bool& handled);
// "/Cert": the certificate lookup answer for an address.
void WebModule1CertAction(frame::TWebModule1& module, frame::Request& request,
                          frame::Response& response, bool& handled);
// "/ServerCert": the server's own certificate file (404 when there is none).
void WebModule1QuorvelCertAction(frame::TWebModule1& module, frame::Request& request,
                                 frame::Response& response, bool& handled);
// "/ACI": names an account file; answers empty (or 550 without a name).
void WebModule1dlACIAction(frame::TWebModule1& module, frame::Request& request,
                           frame::Response& response, bool& handled);

}  // namespace mailbox
